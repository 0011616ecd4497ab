// SPDX-License-Identifier: GPL-3.0-or-later
// qex and the screen's layout on a private X server: a screen size change mid-run (RandR)
// re-creates the capture and the overlay at the new size and the run goes on; with two RandR
// monitors the overlay covers the monitor of the captured window, at that monitor's refresh.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/qex_session.hpp"

// Xlib last: its macros clash with names in the headers above.
#include "tests/e2e/x11_windows.hpp"

namespace qex::test {
namespace {

constexpr double START_TIMEOUT = 90.0;  // models load and warm up first
constexpr double CHANGE_TIMEOUT = 60.0;

// Where qex's overlay lies: {x, y, width, height}, empty while there is none.
std::vector<int> overlay_area(Display* display, pid_t pid) {
    for (Window window : windows_of(display, "QEX v4", pid))
        if (auto area = root_area(display, window)) return *area;
    return {};
}

struct ScreenStep {
    int seconds;       // into the run (at least): 0 at once
    const char* mode;  // a mode of the output; the screen takes its size
    int width;
    int height;
    const char* refresh;  // as the overlay reports it
};

TEST(QexScreenLayout, ASizeChangeMidRunRecreatesCaptureAndOverlayAndTheRunGoesOn) {
    XvfbServer server(1280, 720);
    TestGame game(server, {"--fps", "30", "--width", "640", "--height", "480"});
    ASSERT_TRUE(add_output_mode(server, "800x600_60", 800, 600, 60));
    Display* display = XOpenDisplay(server.display().c_str());
    ASSERT_NE(display, nullptr);
    auto qex = start_qex({"--duration", "300"}, server.env());
    ASSERT_TRUE(qex->wait_for_output("  [Overlay] Covers screen 1280x720+0+0", Seconds(START_TIMEOUT)))
        << qex->output() << "\n--- stderr ---\n" << qex->errors();
    ASSERT_TRUE(qex->wait_for_output("  QEX v4 is running!", Seconds(START_TIMEOUT))) << qex->output();
    const auto running = std::chrono::steady_clock::now();

    // Smaller, then back to the size it started with, at once and again later in the run (5 s and
    // 20 s in: changes after the first seconds were never noticed, the overlay kept its size).
    const ScreenStep steps[] = {{0, "800x600_60", 800, 600, "60.00 Hz"},
                                {0, "1280x720", 1280, 720, "unknown"},
                                {5, "800x600_60", 800, 600, "60.00 Hz"},
                                {20, "1280x720", 1280, 720, "unknown"}};
    size_t from = qex->output().size();
    for (const ScreenStep& step : steps) {
        std::this_thread::sleep_until(running + std::chrono::seconds(step.seconds));
        const std::string size = std::to_string(step.width) + "x" + std::to_string(step.height);
        ASSERT_EQ(xrandr(server, {"--output", "screen", "--mode", step.mode, "--fb", size}), 0) << size;
        auto changed = qex->wait_for_output("  [Display] The screen changed to " + size, Seconds(CHANGE_TIMEOUT), from);
        ASSERT_TRUE(changed) << step.seconds << " s in: " << size << "\n" << qex->output() << qex->errors();
        EXPECT_TRUE(qex->wait_for_output("  [Overlay] Covers screen " + size + "+0+0, refresh " + step.refresh + "\n",
                                         Seconds(CHANGE_TIMEOUT), *changed))
            << qex->output();
        // Frames of the new size reach the display: the capture follows the screen.
        auto shown = qex->wait_for_output("  [Display] Showing captured frames of " + size + "\n",
                                          Seconds(CHANGE_TIMEOUT), *changed);
        ASSERT_TRUE(shown) << qex->output() << qex->errors();
        EXPECT_TRUE(eventually([&] { return overlay_area(display, qex->pid()) == std::vector<int>{0, 0, step.width, step.height}; },
                               CHANGE_TIMEOUT))
            << size;
        save_screenshot(server, "screen_change_" + size + "_" + std::to_string(step.seconds) + "s");
        from = *shown;
    }
    // Still running: more game frames are shown after the changes, then the usual report.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    qex->signal(SIGINT);
    EXPECT_EQ(qex->wait(Seconds(60)), 0) << qex->output() << qex->errors();
    const std::string out = qex->output();
    EXPECT_NE(out.find("  QEX v4 Turbo -- Session Report\n"), std::string::npos) << out;
    EXPECT_GT(report_number(out, "Game frames:"), 10.0) << out;
    XCloseDisplay(display);
}

TEST(QexScreenLayout, TheOverlayCoversTheMonitorOfTheCapturedWindowAtItsRefresh) {
    XvfbServer server(1280, 720);
    ASSERT_TRUE(add_output_mode(server, "1280x720_50", 1280, 720, 50));
    ASSERT_EQ(xrandr(server, {"--output", "screen", "--mode", "1280x720_50"}), 0);
    // Two monitors side by side; the output (and its mode's refresh) belongs to the right one.
    ASSERT_EQ(xrandr(server, {"--setmonitor", "LEFT", "640/170x720/190+0+0", "none"}), 0);
    ASSERT_EQ(xrandr(server, {"--setmonitor", "RIGHT", "640/170x720/190+640+0", "screen"}), 0);
    TestGame game(server, {"--fps", "30", "--width", "320", "--height", "240", "--x", "800", "--y", "200",
                           "--title", "Right Game"});
    Display* display = XOpenDisplay(server.display().c_str());
    ASSERT_NE(display, nullptr);
    auto qex = start_qex({"--duration", "300", "--window-id", std::to_string(game.window())}, server.env());
    EXPECT_TRUE(qex->wait_for_output("  [Overlay] Covers RIGHT 640x720+640+0, refresh 50.00 Hz\n", Seconds(START_TIMEOUT)))
        << qex->output() << "\n--- stderr ---\n" << qex->errors();
    ASSERT_TRUE(qex->wait_for_output("  QEX v4 is running!", Seconds(START_TIMEOUT))) << qex->output();
    EXPECT_TRUE(eventually([&] { return overlay_area(display, qex->pid()) == std::vector<int>{640, 0, 640, 720}; },
                           CHANGE_TIMEOUT))
        << "the overlay covers the right monitor only";
    // The game's frames are shown there (the left monitor shows the empty root).
    EXPECT_TRUE(eventually([&] {
        const cv::Mat screen = screenshot(server);
        return !screen.empty() && count_near(screen(cv::Rect(640, 0, 640, 720)), {0, 0, 0}, 8) < 640 * 720 / 2;
    }, CHANGE_TIMEOUT));
    save_screenshot(server, "overlay_on_second_monitor");
    qex->signal(SIGINT);
    EXPECT_EQ(qex->wait(Seconds(60)), 0) << qex->output() << qex->errors();
    XCloseDisplay(display);
}

}  // namespace
}  // namespace qex::test
