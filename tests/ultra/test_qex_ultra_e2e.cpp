// SPDX-License-Identifier: GPL-3.0-or-later
// Whole runs of the qex-ultra program over its 100 frames: the information lines, the report
// and the effect of the options, as a user sees them.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/onnx_writer.hpp"
#include "tests/ultra/run_program.hpp"
#include "tests/ultra/text_shape.hpp"

namespace qex {
namespace {

// The report line that starts with `label`, or "".
std::string report_line(const std::string& out, const std::string& label) {
    // The label must follow a newline and exactly four blanks, so the same words inside another
    // line do not match, and neither does a label on the very first line of the output.
    const size_t at = out.find("\n    " + label);
    if (at == std::string::npos) return "";
    // Starting at `at + 1` drops the leading newline but keeps the four blanks, so expected texts
    // include them. If the line has no closing newline, the count becomes huge and substr stops at
    // the end of the output.
    return out.substr(at + 1, out.find('\n', at + 1) - at - 1);
}

TEST(QexUltraRun, WithoutOptions) {
    const test::ProgramResult r = test::run_program(QEX_ULTRA_EXE, {});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("\n  [INFO] Standalone V5 pipeline runs in benchmark mode.\n         "), std::string::npos);
    EXPECT_NE(r.out.find("\n  Running benchmark (100 frames)...\n"), std::string::npos);
    EXPECT_NE(r.out.find("    QEX v5 ULTRA BENCHMARK RESULTS (100 frames)\n"), std::string::npos) << r.out;
    EXPECT_TRUE(test::shape_matches(report_line(r.out, "Scene detect:"), "    Scene detect:     __#.## ms"));
    // The shape above also accepts 0.00, so this separate check requires that detection ran and
    // its average rounds to at least 0.01 ms.
    EXPECT_NE(report_line(r.out, "Scene detect:"), "    Scene detect:       0.00 ms");
    EXPECT_NE(report_line(r.out, "Adaptive TS:"), "    Adaptive TS:        0.00 ms");
    // Only the total is fixed here; the number of cuts depends on the frames, so any run of digits
    // is accepted.
    EXPECT_TRUE(test::shape_matches(report_line(r.out, "Scene changes:"), "    Scene changes:    ~/100"));
    EXPECT_EQ(report_line(r.out, "Multi-frame:"), "    Multi-frame:      2x");
    const std::string ending = "\n    Multi-frame:      2x\n    " + std::string(60, '=') + "\n    \n";
    // Without this guard a shorter output would make the subtraction below wrap around, and substr
    // would throw instead of giving a readable failure.
    ASSERT_GE(r.out.size(), ending.size());
    // Comparing the tail proves that nothing is printed after the report's last line of four
    // blanks.
    EXPECT_EQ(r.out.substr(r.out.size() - ending.size()), ending);
}

TEST(QexUltraRun, OptionsTurnFeaturesOff) {
    const test::ProgramResult r = test::run_program(
        QEX_ULTRA_EXE, {"--simulate", "--real", "--multi", "3", "--no-scene-detect", "--no-adaptive"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // The three lines are searched as one text, which also fixes their order and that nothing
    // stands between them.
    EXPECT_NE(r.out.find("  Frame multiplier: 3x\n  Adaptive timestep: False\n  Scene detection: False\n"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  [INFO] Standalone V5 pipeline runs in benchmark mode.\n"), std::string::npos);
    // A step that is switched off still has its line in the report, with a time of exactly zero.
    EXPECT_EQ(report_line(r.out, "Scene detect:"), "    Scene detect:       0.00 ms");
    EXPECT_EQ(report_line(r.out, "Adaptive TS:"), "    Adaptive TS:        0.00 ms");
    EXPECT_EQ(report_line(r.out, "Scene changes:"), "    Scene changes:    0/100");
    // Switching off detection and adaptive timing must leave the main work running, so warping
    // still has to show a measurable time.
    EXPECT_NE(report_line(r.out, "Warp + blend:"), "    Warp + blend:       0.00 ms");
    EXPECT_EQ(report_line(r.out, "Multi-frame:"), "    Multi-frame:      3x");
}

TEST(QexUltraRun, FrameCountChosenOnTheCommandLine) {
    // An explicit count replaces the mode's own, with or without --benchmark.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--frames", "3"},
                                                 std::vector<std::string>{"--benchmark", "--frames", "4"}}) {
        // The count is the last argument in both lists, so its text can go straight into the
        // expected lines.
        const std::string n = args.back();
        const test::ProgramResult r = test::run_program(QEX_ULTRA_EXE, args);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_NE(r.out.find("\n  Running benchmark (" + n + " frames)...\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("    QEX v5 ULTRA BENCHMARK RESULTS (" + n + " frames)\n"), std::string::npos);
        EXPECT_TRUE(test::shape_matches(report_line(r.out, "Scene changes:"), "    Scene changes:    ~/" + n));
    }
}

TEST(QexUltraRun, AnUpscalerWithByteOutputIsRefusedWithAFatalLine) {
    // Read as float, its output would be read past its end.
    namespace fs = std::filesystem;
    const fs::path bin = fs::path(QEX_ULTRA_EXE).parent_path();
    // The process id keeps test processes that run at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("qex_ultra_copy_" + std::to_string(getpid()));
    // A directory left by an earlier process with the same id would make copy_file fail, because
    // it does not overwrite an existing file.
    fs::remove_all(dir);
    fs::create_directories(dir / "models");
    for (const char* file : {"qex-ultra", "libonnxruntime.so.1", "libqex_turbo_core.so"})
        if (fs::exists(bin / file)) fs::copy_file(bin / file, dir / file);
    // The flow model is the real one, so the only thing wrong in the copied installation is the
    // upscaler.
    fs::copy_file(bin / "models" / "rife_nano_s_flow_320x192.onnx", dir / "models" / "rife_nano_s_flow_320x192.onnx");
    const fs::path model = dir / "models" / "espcn_x2_apex.onnx";
    // Names and dimensions are ordinary for a 2x upscaler, 270 x 480 to 540 x 960; the refusal
    // expected below is about the element type of the output alone.
    onnx_test::write_onnx_model(model.string(), {{"lr", onnx_test::ONNX_FLOAT, {1, 3, 270, 480}, {}}},
                              {{"sr", onnx_test::ONNX_UINT8, {1, 3, 540, 960}, {}}});
    // The copy is started, not the built program, so that it picks up the models directory next to
    // it; the message checked below names that path.
    const test::ProgramResult r = test::run_program((dir / "qex-ultra").string(), {});
    fs::remove_all(dir);
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("[FATAL] Model refused: " + model.string() +
                         " does not fit the upscaler model contract: output \"sr\" is uint8, expected float32\n"),
              std::string::npos)
        << r.out;
    // The refusal has to come before the first frame is processed.
    EXPECT_EQ(r.out.find("Running benchmark"), std::string::npos) << r.out;
}

// Ctrl+C, `kill` (SIGTERM) and a logout (SIGHUP) end a long benchmark with the report of the
// frames done and status 0 (the process ended at once, without a report).
TEST(QexUltraRun, EveryEndRequestEndsTheRunWithThePartialReport) {
    using Seconds = test::ChildProcess::Seconds;
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        // Each signal gets a fresh process, and the frame count is so large that the run cannot
        // finish by itself before the signal arrives.
        test::ChildProcess ultra({QEX_ULTRA_EXE, "--frames", "1000000"});
        // Waiting for this line ensures that the signal reaches a run that has got past its
        // start-up, not one still loading models.
        ASSERT_TRUE(ultra.wait_for_output("  Running benchmark (1000000 frames)...\n", Seconds(120))) << ultra.output();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ultra.signal(signal_number);
        ASSERT_EQ(ultra.wait(Seconds(60)), 0) << strsignal(signal_number) << "\n" << ultra.output() << ultra.errors();
        const std::string out = ultra.output();
        const size_t interrupted = out.find("  [Ultra] Interrupted after ");
        ASSERT_NE(interrupted, std::string::npos) << out;
        // 28 is the length of "  [Ultra] Interrupted after ", so atoi starts at the first digit of
        // the frame count and stops at the blank after it.
        const int done = std::atoi(out.c_str() + interrupted + 28);
        EXPECT_NE(out.find(" of 1000000 frames\n", interrupted), std::string::npos) << out;
        // The report must be headed with the frames really done, the same number as in the
        // interruption line, and not with the million requested.
        EXPECT_NE(out.find("    QEX v5 ULTRA BENCHMARK RESULTS (" + std::to_string(done) + " frames)\n"), std::string::npos)
            << out;
        EXPECT_NE(report_line(out, "Total/frame:"), "") << out;
    }
}

}  // namespace
}  // namespace qex
