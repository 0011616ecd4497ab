// SPDX-License-Identifier: GPL-3.0-or-later
// The screen's layout: which monitor shows a window (a table of cases), and against a private X
// server the monitors RandR reports, the watch that says when the screen changed, and the
// desktop capture following a new screen size.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/desktop_capture.hpp"
#include "platform/screen_layout.hpp"
#include "tests/support/test_game.hpp"
#include "tests/support/xvfb.hpp"

namespace {

using qex::MonitorInfo;
using qex::ScreenLayout;
using qex::test::XvfbServer;

// Used only as the upper limit of the polling waits below; a wait ends as soon as its condition
// holds, so a large value costs time only when a test fails.
constexpr double WAIT_SECONDS = 30.0;  // generous: the machine may be loaded

// One row of the table: the window's rectangle in screen coordinates and the name of the monitor
// expected for it. The name field becomes the suffix of the generated test's name, so it must be
// unique and hold only letters, digits and underscores.
struct AreaCase {
    const char* name;
    cv::Rect window;
    const char* monitor;
};

class MonitorForArea : public ::testing::TestWithParam<AreaCase> {};

TEST_P(MonitorForArea, PicksTheMonitorShowingMostOfTheWindow) {
    // The right monitor is shorter than the screen, so the part from x 1280 and y 480 downwards
    // belongs to no monitor.
    const ScreenLayout layout{{1920, 1080},
                              {{"LEFT", {0, 0, 1280, 1080}, 60.0}, {"RIGHT", {1280, 0, 640, 480}, 144.0}}};
    EXPECT_EQ(qex::monitor_for_area(layout, GetParam().window).name, GetParam().monitor);
}

// The straddling rows are decided by overlap: x 1000 to 1400 puts 280 columns on LEFT and 120 on
// RIGHT, while x 1200 to 1600 puts 80 on LEFT and 320 on RIGHT. The last two rows touch neither
// monitor, and LEFT, the first in the list, is expected.
INSTANTIATE_TEST_SUITE_P(
    Layout, MonitorForArea,
    ::testing::Values(AreaCase{"InsideTheSecond", {1300, 100, 200, 200}, "RIGHT"},
                      AreaCase{"StraddlingMostlyLeft", {1000, 100, 400, 200}, "LEFT"},
                      AreaCase{"StraddlingMostlyRight", {1200, 100, 400, 200}, "RIGHT"},
                      AreaCase{"BelowTheShortSecondMonitor", {1300, 600, 200, 200}, "LEFT"},
                      AreaCase{"OffEveryMonitor", {3000, 3000, 10, 10}, "LEFT"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MonitorForAreaWithoutMonitors, IsTheWholeScreen) {
    const MonitorInfo whole = qex::monitor_for_area(ScreenLayout{{800, 600}, {}}, {10, 10, 5, 5});
    EXPECT_EQ(whole.name, "screen");
    EXPECT_EQ(whole.area, cv::Rect(0, 0, 800, 600));
    EXPECT_EQ(whole.refresh_hz, 0.0);
}

TEST(ScreenLayoutX11, MonitorsAndTheirRefreshAsRandRReportsThem) {
    XvfbServer server(1280, 720);
    server.use();
    ASSERT_TRUE(qex::test::add_output_mode(server, "1280x720_75", 1280, 720, 75));
    ASSERT_EQ(qex::test::xrandr(server, {"--output", "screen", "--mode", "1280x720_75"}), 0);
    // The geometry reads width/mm x height/mm + x + y. TOP is tied to the output whose mode was
    // just set, which gives it a refresh rate; BOTTOM is tied to none, so its rate is left
    // unchecked.
    ASSERT_EQ(qex::test::xrandr(server, {"--setmonitor", "TOP", "1280/340x400/100+0+0", "screen"}), 0);
    ASSERT_EQ(qex::test::xrandr(server, {"--setmonitor", "BOTTOM", "1280/340x320/90+0+400", "none"}), 0);
    const ScreenLayout layout = qex::current_screen_layout();
    EXPECT_EQ(layout.screen, cv::Size(1280, 720));
    ASSERT_EQ(layout.monitors.size(), 2u);
    // The order in which the monitors are listed is not relied on.
    const MonitorInfo& top = layout.monitors[0].name == "TOP" ? layout.monitors[0] : layout.monitors[1];
    const MonitorInfo& bottom = layout.monitors[0].name == "TOP" ? layout.monitors[1] : layout.monitors[0];
    EXPECT_EQ(top.name, "TOP");
    EXPECT_EQ(top.area, cv::Rect(0, 0, 1280, 400));
    EXPECT_NEAR(top.refresh_hz, 75.0, 0.01) << "the refresh of its output's mode";
    EXPECT_EQ(bottom.name, "BOTTOM");
    EXPECT_EQ(bottom.area, cv::Rect(0, 400, 1280, 320));
}

TEST(ScreenLayoutX11, TheWatchReportsASizeChangeOnceAndTheCaptureFollowsIt) {
    XvfbServer server(1024, 768);
    server.use();
    qex::test::TestGame game(server, {"--fps", "30", "--width", "320", "--height", "240"});
    ASSERT_TRUE(qex::test::add_output_mode(server, "640x480_60", 640, 480, 60));
    // Opened after the mode is added, so that the switch further down is the change it has to
    // report.
    auto watch = qex::ScreenWatch::open();
    ASSERT_TRUE(watch);
    EXPECT_FALSE(watch->take_change()) << "nothing changed yet";
    auto capture = qex::DesktopCapture::open();
    capture->start(60);
    EXPECT_EQ(capture->width(), 1024);

    ASSERT_EQ(qex::test::xrandr(server, {"--output", "screen", "--mode", "640x480_60", "--fb", "640x480"}), 0);
    std::optional<ScreenLayout> change;
    // A change is handed out once, so the poll has to keep the value it takes; asking again after
    // the wait would find nothing.
    ASSERT_TRUE(qex::test::eventually([&] { return (change = watch->take_change()).has_value(); }, WAIT_SECONDS));
    EXPECT_EQ(change->screen, cv::Size(640, 480));
    ASSERT_EQ(change->monitors.size(), 1u);
    EXPECT_NEAR(change->monitors[0].refresh_hz, 60.0, 0.01);
    EXPECT_FALSE(watch->take_change()) << "one change is reported once";

    // Frames of the new size, the game still in them.
    ASSERT_TRUE(qex::test::eventually([&] {
        // Frames of the old size may still be delivered after the switch, so the wait goes on
        // until one has the new size.
        auto frame = capture->latest_frame();
        return frame && frame->size() == cv::Size(640, 480);
    }, WAIT_SECONDS));
    EXPECT_EQ(capture->width(), 640);
    EXPECT_EQ(capture->height(), 480);
    capture->stop();
}

}  // namespace
