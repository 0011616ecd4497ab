// SPDX-License-Identifier: GPL-3.0-or-later
// The two companion programs the control panel starts from the base directory, each in a new
// terminal window, without a shell and without waiting for it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qex {

inline constexpr const char* BENCHMARK_PROGRAM = "performance_benchmark";
inline constexpr const char* TEST_SUITE_PROGRAM = "corvanta_test_suite";

struct CompanionLaunch {
    std::filesystem::path program;  // full path in the base directory
    std::vector<std::string> args;
};

// performance_benchmark --quick
CompanionLaunch benchmark_launch();
// corvanta_test_suite --tier turbo
CompanionLaunch test_suite_launch();

using ProgramStarter = std::function<void(const CompanionLaunch&)>;

// Starts the program in a new terminal window and returns at once; a program that is missing
// or cannot be started is ignored silently.
void start_in_new_console(const CompanionLaunch& launch);

}  // namespace qex
