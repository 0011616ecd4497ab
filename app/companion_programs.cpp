// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/companion_programs.hpp"

#include <system_error>

#include "core/base_dir.hpp"
#include "platform/process.hpp"
#include "platform/terminal_launcher.hpp"

namespace qex {

namespace {

// The program's file in the base directory; empty (nothing to start) when that is unknown.
std::filesystem::path own_program(const char* name) {
    try {
        return base_directory() / program_file_name(name);
    } catch (const BaseDirectoryUnknown&) {
        return {};
    }
}

}  // namespace

CompanionLaunch benchmark_launch() {
    return {own_program(BENCHMARK_PROGRAM), {"--quick"}};
}

CompanionLaunch test_suite_launch() {
    return {own_program(TEST_SUITE_PROGRAM), {"--tier", "turbo"}};
}

void start_in_new_console(const CompanionLaunch& launch) {
    // A program that is not there is not started at all; for the rest the outcome is not the
    // panel's concern: nothing is waited for, read or reported.
    if (!launch.program.is_absolute()) return;
    std::error_code error;
    const auto status = std::filesystem::status(launch.program, error);
    if (error || !std::filesystem::is_regular_file(status)) return;
    if ((status.permissions() & std::filesystem::perms::owner_exec) == std::filesystem::perms::none) return;
    (void)launch_in_new_terminal(launch.program.string(), launch.args);
}

}  // namespace qex
