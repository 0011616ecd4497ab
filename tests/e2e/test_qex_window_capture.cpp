// SPDX-License-Identifier: GPL-3.0-or-later
// qex capturing one window of a private X server, chosen by id, by title or by a click: it
// follows the game's frames and ends, with its report, when the game's window closes.
#include <string>

#include "tests/e2e/qex_session.hpp"
#include "tests/support/temp_dir.hpp"

namespace qex::test {
namespace {

constexpr double START_TIMEOUT = 90.0;  // models load and warm up first

enum class Choice { by_id, by_title, by_click };

struct WindowChoiceCase {
    const char* name;
    Choice choice;
};

class QexWindowCapture : public ::testing::TestWithParam<WindowChoiceCase> {};

TEST_P(QexWindowCapture, CapturesTheChosenWindowAndEndsWhenItCloses) {
    XvfbServer server(1024, 600);
    auto game = std::make_unique<TestGame>(
        server, std::vector<std::string>{"--fps", "30", "--width", "480", "--height", "270",
                                          "--x", "300", "--y", "200", "--title", "Window Game"});
    const TempDir dir("qex-window-capture");
    const std::string trace = (dir / "trace.txt").string();
    std::vector<std::string> arguments{"--benchmark", "--display-trace", trace};
    switch (GetParam().choice) {
        case Choice::by_id: arguments.insert(arguments.end(), {"--window-id", std::to_string(game->window())}); break;
        case Choice::by_title: arguments.insert(arguments.end(), {"--window", "Window Game"}); break;
        case Choice::by_click: arguments.push_back("--pick"); break;
    }
    auto qex = start_qex(arguments, server.env());
    if (GetParam().choice == Choice::by_click) {
        ASSERT_TRUE(qex->wait_for_output("Click on the game's window", Seconds(START_TIMEOUT)))
            << qex->output() << qex->errors();
        // The pointer grab may not be in place the moment the line is out: click until taken.
        ASSERT_TRUE(eventually([&] {
            xdotool(server, {"mousemove", "500", "300", "click", "1"});
            return qex->output().find("  Window: 0x") != std::string::npos;
        }, 120.0)) << qex->output() << qex->errors();
    }
    ASSERT_TRUE(qex->wait_for_output("  QEX v4 is running!", Seconds(START_TIMEOUT)))
        << qex->output() << "\n--- stderr ---\n" << qex->errors();
    char id[32];
    std::snprintf(id, sizeof(id), "  Window: 0x%lx\n", game->window());
    EXPECT_NE(qex->output().find(id), std::string::npos) << qex->output();
    EXPECT_NE(qex->output().find("  Window size: 480x270\n"), std::string::npos)
        << "frames have the window's size\n" << qex->output();
    EXPECT_EQ(qex->output().find("  Screen: "), std::string::npos) << "the window's size is not the screen's";
    // Let more than five game frames be shown (however long a loaded machine takes), then close
    // the game.
    EXPECT_TRUE(eventually([&] { return trace_so_far(trace).real > 5; }, 120.0)) << qex->output();
    game.reset();
    const auto status = qex->wait(Seconds(60));
    EXPECT_EQ(status, 0) << qex->output() << "\n--- stderr ---\n" << qex->errors();
    const std::string out = qex->output();
    EXPECT_NE(out.find("  [Capture] The captured window was closed\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  QEX v4 Turbo -- Session Report\n"), std::string::npos) << out;
    EXPECT_GT(report_number(out, "Game frames:"), 5.0) << out;
}

INSTANTIATE_TEST_SUITE_P(E2E, QexWindowCapture,
                         ::testing::Values(WindowChoiceCase{"ById", Choice::by_id},
                                           WindowChoiceCase{"ByTitle", Choice::by_title},
                                           WindowChoiceCase{"ByClick", Choice::by_click}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QexWindowCaptureErrors, AMissingWindowIsAFatalStartError) {
    XvfbServer server(640, 480);
    auto qex = start_qex({"--benchmark", "--window", "No Such Window"}, server.env());
    EXPECT_EQ(qex->wait(Seconds(120)), 1) << qex->output() << qex->errors();
    EXPECT_NE(qex->output().find("[FATAL] Screen capture init failed: no window is titled \"No Such Window\"\n"),
              std::string::npos)
        << qex->output();
}

}  // namespace
}  // namespace qex::test
