// SPDX-License-Identifier: GPL-3.0-or-later
// qex when the display server fails under it: the server going away mid-run ends the run
// through the normal cleanup, with the report, and exit status 1.
#include <string>
#include <vector>

#include "tests/e2e/qex_session.hpp"

namespace qex::test {
namespace {

constexpr double START_TIMEOUT = 90.0;  // models load and warm up first

struct RunKind {
    const char* name;
    std::vector<std::string> arguments;
};

class QexDisplayFaults : public ::testing::TestWithParam<RunKind> {};

TEST_P(QexDisplayFaults, TheServerGoingAwayEndsTheRunWithTheReportAndStatusOne) {
    GameDesktop desktop(640, 480, 30, 640, 480);
    std::vector<std::string> arguments = GetParam().arguments;
    arguments.insert(arguments.end(), {"--duration", "120"});
    auto qex = start_qex(arguments, desktop.server.env());
    ASSERT_TRUE(qex->wait_for_output("  QEX v4 is running!", Seconds(START_TIMEOUT)))
        << qex->output() << "\n--- stderr ---\n" << qex->errors();
    desktop.server.kill_now();
    EXPECT_EQ(qex->wait(Seconds(60)), 1) << qex->output() << "\n--- stderr ---\n" << qex->errors();
    const std::string out = qex->output();
    EXPECT_NE(out.find("  [Display] The connection to the display was lost\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  QEX v4 Turbo -- Session Report\n"), std::string::npos) << out;
    EXPECT_LT(report_number(out, "Uptime:"), 100.0);
}

INSTANTIATE_TEST_SUITE_P(E2E, QexDisplayFaults,
                         ::testing::Values(RunKind{"Benchmark", {"--benchmark"}}, RunKind{"Overlay", {}},
                                           RunKind{"Windowed", {"--no-overlay"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qex::test
