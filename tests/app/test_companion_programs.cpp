// SPDX-License-Identifier: GPL-3.0-or-later
// The two companion programs the panel starts: what they report and their exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/base_dir.hpp"
#include "tests/support/child_process.hpp"

namespace qex {
namespace {

namespace fs = std::filesystem;

// Runs the test suite and the benchmark as child processes from the base directory and judges them
// by exit status and printed text. The captured output is attached to most checks, so a failure
// shows what the program said. Builds with and without the native library expect different
// results.
int count(const std::string& text, const std::string& part) {
    int n = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa". The bracketed tags and labels counted below cannot overlap themselves.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(CompanionPrograms, TestSuitePassesOnThisInstallation) {
    std::string out;
    const int status = test::run_program(
        {(base_directory() / "corvanta_test_suite").string(), "--tier", "turbo"}, {}, &out, 120);
#if QEX_HAVE_NATIVE
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(count(out, "[PASS]"), 7) << out;
    EXPECT_NE(out.find("  7 passed, 0 failed: PASS\n"), std::string::npos) << out;
#else
    // Without the native library the suite is expected to report failure through its exit status.
    EXPECT_EQ(status, 1) << out;
#endif
}

TEST(CompanionPrograms, TestSuiteFailsWithoutTheNativeLibraryAndModels) {
    // The process id keeps the folder apart from that of another test run at the same time.
    const fs::path bare = fs::temp_directory_path() / ("corvanta-suite-" + std::to_string(getpid()));
    fs::create_directories(bare);
    fs::copy_file(base_directory() / "corvanta_test_suite", bare / "corvanta_test_suite",
                  fs::copy_options::overwrite_existing);
    // The runtime library goes along with the program, while the native library and the models
    // stay behind; those are the three checks expected to fail.
    fs::copy_file(base_directory() / "libonnxruntime.so.1", bare / "libonnxruntime.so.1",
                  fs::copy_options::overwrite_existing);
    std::string out;
    const int status = test::run_program({(bare / "corvanta_test_suite").string(), "--tier", "turbo"},
                                          {}, &out, 120);
    std::error_code ignored;
    fs::remove_all(bare, ignored);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("[FAIL] native library: not available"), std::string::npos) << out;
    EXPECT_NE(out.find("[FAIL] upscaler model:"), std::string::npos) << out;
    EXPECT_NE(out.find("[FAIL] flow model:"), std::string::npos) << out;
    EXPECT_NE(out.find("  0 passed, 3 failed: FAIL\n"), std::string::npos) << out;
}

TEST(CompanionPrograms, TestSuiteRefusesAnUnknownTier) {
    std::string out;
    // "warp" is no tier: the program must end with a non-zero status before any check has passed.
    EXPECT_NE(test::run_program({(base_directory() / "corvanta_test_suite").string(), "--tier", "warp"},
                                {}, &out),
              0);
    EXPECT_EQ(out.find("[PASS]"), std::string::npos);
}

TEST(CompanionPrograms, QuickBenchmarkTimesKernelsAndModels) {
    std::string out;
    const int status = test::run_program(
        {(base_directory() / "performance_benchmark").string(), "--quick"}, {}, &out, 120);
    std::printf("%s", out.c_str());
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("(quick)"), std::string::npos);
    for (const char* section : {"--- preprocess", "--- postprocess", "--- warp", "--- dedup", "--- models"})
        EXPECT_NE(out.find(section), std::string::npos) << section;
    // One line for each of the four kernels: preprocess, postprocess, warp and dedup. A native
    // build adds four native lines beside them.
    EXPECT_EQ(count(out, "reference:"), 4) << out;
#if QEX_HAVE_NATIVE
    EXPECT_EQ(count(out, "native:"), 4) << out;
#endif
    EXPECT_EQ(count(out, "ESPCN:"), 1) << out;
    EXPECT_EQ(count(out, "RIFE:"), 1) << out;
}

}  // namespace
}  // namespace qex
