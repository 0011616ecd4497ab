// qex when the display server fails under it: the server going away mid-run ends the run
// through the normal cleanup, with the report, and exit status 1.
#include <string>

#include "tests/e2e/qex_session.hpp"

namespace qex::test {
namespace {

constexpr double START_TIMEOUT = 90.0;  // models load and warm up first

TEST(QexDisplayFaults, TheServerGoingAwayEndsTheRunWithTheReportAndStatusOne) {
    GameDesktop desktop(640, 480, 30, 640, 480);
    auto qex = start_qex({"--benchmark", "--duration", "120"}, desktop.server.env());
    ASSERT_TRUE(qex->wait_for_output("  QEX v4 is running!", Seconds(START_TIMEOUT)))
        << qex->output() << "\n--- stderr ---\n" << qex->errors();
    desktop.server.kill_now();
    EXPECT_EQ(qex->wait(Seconds(60)), 1) << qex->output() << "\n--- stderr ---\n" << qex->errors();
    const std::string out = qex->output();
    EXPECT_NE(out.find("  [Display] The connection to the display was lost\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  QEX v4 Turbo -- Session Report\n"), std::string::npos) << out;
    EXPECT_LT(report_number(out, "Uptime:"), 100.0);
}

}  // namespace
}  // namespace qex::test
