// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include "core/base_dir.hpp"
#include "core/turbo_core.hpp"
#include "pipeline/diagnostics.hpp"
#include "platform/process.hpp"

namespace qex {
namespace {

// Also used directly as a regular expression below, which works because `=` has no special meaning
// there.
const std::string kRule(60, '=');
const std::string kMissingLibrary = "/nonexistent/libqex_turbo_core.so";

// Captures what the TurboCore constructor prints for this path, so the expected texts below follow
// its wording instead of repeating it.
std::string turbo_lines_for(const std::string& path) {
    std::ostringstream out;
    TurboCore probe(path, out);
    return out.str();
}

// Splits at newlines and drops them. A final newline adds no empty entry, but a leading one does:
// "\na\n" gives "" and "a", which is why the expected lists below start with "".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each line of `text` must match the pattern at the same position.
void expect_lines_match(const std::string& text, const std::vector<std::string>& patterns) {
    const auto lines = lines_of(text);
    // Keeps the loop from indexing past the shorter list. A failed ASSERT leaves only this helper,
    // not the test that called it.
    ASSERT_EQ(lines.size(), patterns.size()) << text;
    for (size_t i = 0; i < lines.size(); ++i) {
        // regex_match has to cover the whole line, so extra text at either end fails.
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i])))
            << "line " << i << ": '" << lines[i] << "' does not match '" << patterns[i] << "'";
    }
}

// Makes literal text usable as a pattern by putting a backslash before each special character;
// `$&` stands for the character matched. "v4.0.0" becomes "v4\.0\.0", so the dots no longer match
// just anything.
std::string escaped(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// There is nothing measured in this output, so it is compared exactly and not by pattern.
TEST(RunTestDll, WithoutTheLibraryPrintsTheFailLineAndReturnsFalse) {
    std::ostringstream out;
    EXPECT_FALSE(run_test_dll(out, kMissingLibrary));
    EXPECT_EQ(out.str(), "\n" + kRule + "\n  QEX v4 -- DLL Correctness Test\n" + kRule + "\n" +
                             turbo_lines_for(kMissingLibrary) + "\n  [FAIL] DLL not available. Run " +
                             TURBO_BUILD_COMMAND + " first.\n");
}

#ifdef QEX_HAVE_NATIVE
TEST(RunTestDll, WithTheLibraryEveryTestPasses) {
    const std::string library = (base_directory() / TURBO_LIBRARY_FILE).string();
    std::ostringstream out;
    EXPECT_TRUE(run_test_dll(out));
    const std::string n = R"(\d+)";
    const std::string real6 = R"(\d+\.\d{6})";
    // The measured errors vary between machines, so mostly their format is checked, together with
    // the verdict. Postprocess is the exception: its error has to be 0 or 1. The library path is
    // escaped because it contains dots.
    expect_lines_match(out.str(), {
        "", kRule, "  QEX v4 -- DLL Correctness Test", kRule,
        escaped("  [TurboCore] Loaded " + library + " (v4.0.0)"),
        "", escaped("  [Test 1] fast_preprocess (BGR uint8 HWC -> RGB float32 NCHW)"),
        "    Max error: " + real6 + "  PASS",
        "", escaped("  [Test 2] fast_postprocess (float32 NCHW -> BGR uint8 HWC)"),
        "    Max error: [01]  PASS",
        "", escaped("  [Test 3] fast_warp (bilinear remap + mask blend)"),
        "    Max error: " + n + R"(, Mean error: \d+\.\d\d  PASS)",
        "", escaped("  [Test 4] fast_dedup (sparse pixel sampling)"),
        "    Identical: DLL=True, Ref=True  PASS",
        "    Different: DLL=False, Ref=False  PASS",
        "", "  ALL TESTS PASSED", kRule,
    });
}
#endif

// One failure must neither end the run nor be hidden by a later pass. The library answers False to
// both dedup questions, so "Different" agrees with the reference and passes while "Identical"
// fails, and the result as a whole is still false.
TEST(RunTestDll, ALibraryThatComputesWrongFailsEachTestAndRunsThemAll) {
    const std::string library = (base_directory() / QEX_SHARED_LIBRARY_NAME("wrong_turbo")).string();
    std::ostringstream out;
    EXPECT_FALSE(run_test_dll(out, library));
    expect_lines_match(out.str(), {
        "", kRule, "  QEX v4 -- DLL Correctness Test", kRule,
        escaped("  [TurboCore] Loaded " + library + " (v4.0.0)"),
        "", ".*\\[Test 1\\].*", R"(    Max error: (0\.9\d{5}|1\.000000)  FAIL)",
        "", ".*\\[Test 2\\].*", R"(    Max error: \d+  FAIL)",
        "", ".*\\[Test 3\\].*", R"(    Max error: \d+, Mean error: \d+\.\d\d  FAIL)",
        "", ".*\\[Test 4\\].*",
        "    Identical: DLL=False, Ref=True  FAIL",
        "    Different: DLL=False, Ref=False  PASS",
        "", "  SOME TESTS FAILED", kRule,
    });
}

TEST(Bench, CallsWarmupPlusTimedRunsAndSummarisesTheTimedOnes) {
    int calls = 0;
    // The timed runs come before the warm-up runs in the arguments: 7 timed and 3 warm-up make the
    // 10 calls expected below.
    const BenchStats s = bench("count", [&] { ++calls; }, 7, 3);
    EXPECT_EQ(calls, 10);
    EXPECT_LE(s.min_ms, s.mean_ms);
    EXPECT_GE(s.std_ms, 0.0);

    // Only the timed calls count: a slow warm-up call does not show in the figures.
    int n = 0;
    // `n++` is 0 only in the first call, which is the single warm-up, so the five timed calls
    // sleep 2 ms each. sleep_for may take longer but not less, hence the lower bound on the
    // minimum.
    const BenchStats t = bench("sleepy", [&] { std::this_thread::sleep_for(std::chrono::milliseconds(n++ == 0 ? 50 : 2)); }, 5, 1);
    EXPECT_GE(t.min_ms, 2.0);
    EXPECT_LT(t.mean_ms, 50.0);
}

TEST(BenchmarkSummary, TotalIsTheRatioOfTheSummedMeans) {
    // Speedups 2x and 9x: their mean would be 5.5x, the ratio of the sums is 10 / 1.5 = 6.7x.
    const std::string table = format_benchmark_summary({{"preprocess", 1.0, 0.5, 2.0}, {"warp", 9.0, 1.0, 9.0}});
    // Both rules are 56 characters wide after the two-space indent.
    const std::string eq = "  " + std::string(56, '='), dash = "  " + std::string(56, '-');
    EXPECT_EQ(table, "\n" + eq + "\n" +
                         "  Function             Ref      DLL  Speedup\n" + dash + "\n" +
                         "  preprocess        1.000ms   0.500ms     2.0x\n"
                         "  warp              9.000ms   1.000ms     9.0x\n" +
                         dash + "\n" +
                         "  TOTAL            10.000ms   1.500ms     6.7x\n" + eq + "\n");
    // With a summed library time of zero there is no ratio to take, so the total has to print 0.0x
    // and not infinity.
    const std::string zero = format_benchmark_summary({{"dedup", 0.25, 0.0, 0.0}});
    EXPECT_NE(zero.find("  TOTAL             0.250ms   0.000ms     0.0x\n"), std::string::npos) << zero;
}

// Each of the four functions gets its reference line and nothing more. The line count is checked
// too, so a library line or a summary table would fail the test.
TEST(RunBenchmarkCompare, WithoutTheLibraryTimesTheReferencePathOnly) {
    std::ostringstream out;
    run_benchmark_compare(out, kMissingLibrary, 3, 1);
    // The plus sign is escaped because it would otherwise repeat the space before it.
    const std::string timing = R"(    Ref:    \d+\.\d{3} \+/- \d+\.\d{3}ms \(min \d+\.\d{3}\))";
    std::vector<std::string> expected = {"", kRule, "  QEX v4 -- Benchmark: .*", kRule};
    // The loader's own messages are spliced in, however many lines they take.
    for (const auto& line : lines_of(turbo_lines_for(kMissingLibrary))) expected.push_back(escaped(line));
    expected.insert(expected.end(), {
        "", R"(  \[WARN\] DLL not available.*)",
        "", escaped("  --- Preprocess (BGR uint8 HWC -> RGB float32 NCHW) ---"), timing,
        "", escaped("  --- Postprocess (float32 NCHW -> BGR uint8 HWC) ---"), timing,
        "", escaped("  --- Warp (bilinear remap + mask blend, 320x192 -> 960x540) ---"), timing,
        "", escaped("  --- Dedup (sparse pixel sampling, 960x540) ---"), timing,
    });
    expect_lines_match(out.str(), expected);
}

#ifdef QEX_HAVE_NATIVE
// Passing no path makes the run look up the library itself. Three timed runs and one warm-up keep
// the test short, since only the layout is checked.
TEST(RunBenchmarkCompare, WithTheLibraryPrintsBothLinesAndTheSummary) {
    std::ostringstream out;
    run_benchmark_compare(out, std::nullopt, 3, 1);
    const std::string ref = R"(    Ref:    \d+\.\d{3} \+/- \d+\.\d{3}ms \(min \d+\.\d{3}\))";
    const std::string dll = R"(    DLL:    \d+\.\d{3} \+/- \d+\.\d{3}ms \(min \d+\.\d{3}\)  -> \d+\.\dx speedup)";
    // Builds the pattern for one table row: the name padded to 15 characters, then right-aligned
    // columns. `[ \d]{2}\d` allows spaces or digits before the last whole digit, so "  1.000ms"
    // and "123.456ms" both fit.
    const auto row_for = [](const char* name) {
        std::string padded = name;
        padded.resize(15, ' ');
        return "  " + padded + R"( [ \d]{2}\d\.\d{3}ms [ \d]{2}\d\.\d{3}ms [ \d]{4}\d\.\dx)";
    };
    expect_lines_match(out.str(), {
        "", kRule, "  QEX v4 -- Benchmark: .*", kRule, R"(  \[TurboCore\] Loaded .*)",
        "", ".*Preprocess.*", ref, dll,
        "", ".*Postprocess.*", ref, dll,
        "", ".*Warp.*", ref, dll,
        "", ".*Dedup.*", ref, dll,
        "", "  " + std::string(56, '='), "  Function             Ref      DLL  Speedup", "  " + std::string(56, '-'),
        row_for("preprocess"), row_for("postprocess"), row_for("warp"), row_for("dedup"),
        "  " + std::string(56, '-'), row_for("TOTAL"), "  " + std::string(56, '='),
    });
}
#endif

// The module paths added in one case and the findings expected from them, in the order they are
// printed. No findings means the check must return true.
struct CudaCase {
    const char* name;
    std::vector<std::string> modules;
    std::vector<std::string> findings;
};

class ZeroCuda : public ::testing::TestWithParam<CudaCase> {};

TEST_P(ZeroCuda, RecognisesLibrariesByModuleName) {
    const CudaCase& c = GetParam();
    // Every case also gets two ordinary modules, so findings have to come from the case's own
    // paths.
    std::vector<std::string> modules = {"/usr/bin/python3", "/lib/x86_64-linux-gnu/libc.so.6"};
    modules.insert(modules.end(), c.modules.begin(), c.modules.end());
    std::ostringstream out;
    const bool clean = verify_zero_cuda(out, modules);
    EXPECT_EQ(clean, c.findings.empty());
    std::string expected = "  [OK] Zero CUDA\n";
    if (!c.findings.empty()) {
        expected = "  [WARN] CUDA contamination detected:\n";
        for (const auto& f : c.findings) expected += "    - " + f + "\n";
    }
    EXPECT_EQ(out.str(), expected);
}

const std::string kTorch = "PyTorch (libtorch) is loaded";
const std::string kTorchCuda = "PyTorch CUDA (libtorch_cuda) is loaded";
const std::string kCupy = "CuPy is loaded";
const std::string kSite = "/usr/lib/python3/dist-packages/";

// Clean holds near misses: "libtorchlight" and a "cupyd" directory must not count.
// CudaComponentAlone reports CUDA without plain PyTorch. AllThreeInOrder lists the CuPy module
// first but expects its finding last, so findings come in a fixed order and not in module order.
INSTANTIATE_TEST_SUITE_P(
    Modules, ZeroCuda,
    ::testing::Values(
        CudaCase{"Clean", {"/opt/corvanta/libonnxruntime.so.1", "/usr/lib/libtorchlight.so", "/home/cupyd/libfoo.so"}, {}},
        CudaCase{"TorchCpu", {kSite + "torch/lib/libtorch_cpu.so", kSite + "torch/lib/libc10.so"}, {kTorch}},
        CudaCase{"TorchWithCuda",
                 {kSite + "torch/lib/libtorch_cuda.so", kSite + "torch/lib/libtorch.so.2.1"},
                 {kTorch, kTorchCuda}},
        CudaCase{"CudaComponentAlone", {"/opt/lib/libc10_cuda.so"}, {kTorchCuda}},
        CudaCase{"Cupy", {kSite + "cupy/_core/core.cpython-311-x86_64-linux-gnu.so"}, {kCupy}},
        CudaCase{"AllThreeInOrder",
                 {kSite + "cupy_backends/cuda/api/runtime.so", kSite + "torch/lib/libtorch_cuda.so",
                  kSite + "torch/lib/libtorch_cpu.so"},
                 {kTorch, kTorchCuda, kCupy}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZeroCuda, TheRealModuleListNamesTheProgramAndTheLibrariesItLoaded) {
    // What verify_zero_cuda(out) looks at: the executable first, then every loaded library by
    // its path, the inference runtime this test links among them.
    const std::vector<std::string> modules = loaded_modules();
    // Guards the access to `modules[0]` below; the next line does the same for dereferencing
    // executable_path().
    ASSERT_GE(modules.size(), 2u);
    ASSERT_TRUE(executable_path());
    // Compares the files themselves and not their spelling, so a path through a symbolic link
    // still matches.
    EXPECT_TRUE(std::filesystem::equivalent(modules[0], *executable_path())) << modules[0];
#if defined(_WIN32)
    const std::string runtime_file = "onnxruntime.dll";
#else
    const std::string runtime_file = "libonnxruntime.so.1";
#endif
    // Only the file name is compared, because the directory depends on where the runtime is
    // installed.
    const auto runtime = std::find_if(modules.begin(), modules.end(), [&](const std::string& m) {
        return std::filesystem::path(m).filename() == runtime_file;
    });
    EXPECT_NE(runtime, modules.end());
}

// Providers keep the order given, and an empty list still prints its brackets.
TEST(ProviderList, WrittenAsABracketedQuotedList) {
    EXPECT_EQ(format_provider_list({"DmlExecutionProvider", "CPUExecutionProvider"}),
              "['DmlExecutionProvider', 'CPUExecutionProvider']");
    EXPECT_EQ(format_provider_list({"CPUExecutionProvider"}), "['CPUExecutionProvider']");
    EXPECT_EQ(format_provider_list({}), "[]");
}

TEST(EnvironmentReport, MissingFilesAndLibrary) {
    std::ostringstream out;
    run_environment_report(out, EnvironmentPaths{"/nonexistent/espcn.onnx", "/nonexistent/rife.onnx", kMissingLibrary});
    const auto lines = lines_of(out.str());
    ASSERT_GE(lines.size(), 7u) << out.str();
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(  ONNX providers: \[.*'CPUExecutionProvider'\])"))) << lines[0];
    // What the runtime was built with is not all that loads: the bundled runtime lists the CUDA
    // and TensorRT providers, whose libraries are not installed.
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(  Loaded here: \[.*'CPUExecutionProvider'\])"))) << lines[1];
    // Index of the device line. It is 2 when there is no "Not loadable" line and moves to 3 when
    // the runtime lists CUDA, since that line then comes in between.
    size_t next = 2;
    if (lines[0].find("'CUDAExecutionProvider'") != std::string::npos) {
        EXPECT_EQ(lines[1].find("CUDA"), std::string::npos) << lines[1];
        EXPECT_NE(lines[2].find("  Not loadable: "), std::string::npos) << lines[2];
        EXPECT_NE(lines[2].find("'CUDAExecutionProvider' (failed to load shared library)"), std::string::npos) << lines[2];
        next = 3;
    }
    // The device line says what the probe finds on this machine (no GPU here, or the test
    // driver where one is named).
    EXPECT_EQ(lines[next].rfind("  iGPU: ", 0), 0u) << lines[next];
    EXPECT_EQ(lines[next + 1], "  ESPCN: MISSING");
    EXPECT_EQ(lines[next + 2], "  RIFE:  MISSING");
    // From the ESPCN line to the end nothing depends on the machine, so the rest is compared
    // exactly, with the loader's messages between the RIFE and DLL lines.
    EXPECT_EQ(out.str().substr(out.str().find("  ESPCN:")),
              "  ESPCN: MISSING\n  RIFE:  MISSING\n" + turbo_lines_for(kMissingLibrary) + "  DLL:   MISSING\n");
}

// Uses the default paths, so both model files have to be present where the program looks for them.
// The leading newlines in the searched texts make them match only at the start of a line.
TEST(EnvironmentReport, ThisProgramsFiles) {
    std::ostringstream out;
    run_environment_report(out);
    const std::string text = out.str();
    EXPECT_NE(text.find("\n  ESPCN: OK\n  RIFE:  OK\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  iGPU: "), std::string::npos) << text;
#ifdef QEX_HAVE_NATIVE
    // Checked only in builds that have the native library; the DLL line also has to be the last
    // one.
    EXPECT_TRUE(text.ends_with("\n  DLL:   OK\n")) << text;
#endif
}

}  // namespace
}  // namespace qex
