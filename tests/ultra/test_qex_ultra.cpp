// SPDX-License-Identifier: GPL-3.0-or-later
// The qex-ultra program itself: usage errors end it with status 2 before anything is printed on
// standard output, help, and a failure (no model files) ends it without a report.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base_dir.hpp"
#include "tests/ultra/run_program.hpp"

namespace qex {
namespace {

namespace fs = std::filesystem;

// Each test starts the executable at QEX_ULTRA_EXE through test::run_program and judges it by its
// exit status and captured streams. The banner "QEX v5.0.0 -- ULTRA" on standard output tells how
// far a run got: it is absent after a usage error or --help, and present when the options were
// accepted and the run failed later. The tests share no state, and the last one works in a
// temporary directory of its own.
TEST(QexUltraCommandLine, UsageErrorsExitTwoBeforeTheBanner) {
    const std::vector<std::vector<std::string>> refused = {
        {"--multi", "5"}, {"--multi", "1"}, {"--multi", "2.5"}, {"--multi", "three"},
        {"--multi"},      {"--bogus"},      {"extra"},          {"--benchmark", "--multi=0"},
        {"--flow", "farneback"},
        {"--frames", "0"}, {"--frames", "-4"}, {"--frames", "many"}, {"--frames"},
    };
    for (const auto& args : refused) {
        const test::ProgramResult r = test::run_program(QEX_ULTRA_EXE, args);
        // Labels a failure with at most the first two arguments, such as "--multi 5"; front()
        // needs every list above to be non-empty.
        const std::string shown = args.front() + (args.size() > 1 ? " " + args[1] : "");
        EXPECT_EQ(r.exit_status, 2) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_NE(r.err.find("Usage:"), std::string::npos) << shown << "\n" << r.err;
    }
}

TEST(QexUltraCommandLine, HelpListsTheOptions) {
    const test::ProgramResult r = test::run_program(QEX_ULTRA_EXE, {"--help"});
    EXPECT_EQ(r.exit_status, 0);
    for (const char* text : {"QEX v5 Ultra \u2014 Vulkan Compute Acceleration", "--simulate",
                             "Simulate mode (game at 1080p, downscale)", "Real mode (game at 540p on iGPU)",
                             "Benchmark mode (500 frames)", "Frame multiplier (2x, 3x, 4x)",
                             "Disable adaptive timestep", "Disable scene change detection",
                             "Number of frames to run (default: 100, 500 with --benchmark)"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
    // The help heading is worded differently from the run banner, so finding the banner here would
    // mean a run had begun.
    EXPECT_EQ(r.out.find("QEX v5.0.0 -- ULTRA"), std::string::npos);
}

TEST(QexUltraCommandLine, MissingModelsEndTheRunWithoutAReport) {
    // A copy of the program with its runtime but without models/ beside it.
    const fs::path dir = fs::temp_directory_path() / ("qex_ultra_nomodels_" + std::to_string(getpid()));
    // The process id in the name keeps concurrent test processes apart, and a directory left by an
    // earlier process with the same id is accepted.
    fs::create_directories(dir);
    fs::copy_file(QEX_ULTRA_EXE, dir / "qex-ultra", fs::copy_options::overwrite_existing);
    fs::copy_file(base_directory() / "libonnxruntime.so.1", dir / "libonnxruntime.so.1",
                  fs::copy_options::overwrite_existing);
    const test::ProgramResult r = test::run_program((dir / "qex-ultra").string(), {"--multi", "3"});
    // The captured text is already in r, so the directory can go before the checks.
    fs::remove_all(dir);

    EXPECT_NE(r.exit_status, 0);
    // run_program reports a child killed by a signal as -1, which the check for non-zero alone
    // would let through.
    EXPECT_NE(r.exit_status, -1) << "the program crashed";
    EXPECT_NE(r.out.find("QEX v5.0.0 -- ULTRA"), std::string::npos);
    EXPECT_NE(r.out.find("  Frame multiplier: 3x\n"), std::string::npos);
    EXPECT_EQ(r.out.find("RESULTS"), std::string::npos);
    EXPECT_EQ(r.out.find("Running benchmark"), std::string::npos);
    EXPECT_NE(r.err.find("espcn_x2_apex.onnx"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qex
