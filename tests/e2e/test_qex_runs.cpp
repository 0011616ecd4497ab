// SPDX-License-Identifier: GPL-3.0-or-later
// The real qex over the test game on a private X server: a windowed run with the frame-rate cap,
// the display order recorded by its trace, the full-screen click-through overlay, the benchmark
// run, the comparison panel, and the ways a run ends (hotkeys, q in the window, Ctrl+C).
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/window_style.hpp"
#include "tests/e2e/qex_session.hpp"
#include "tests/support/display_order.hpp"
#include "tests/support/temp_dir.hpp"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>

namespace qex::test {
namespace {

constexpr double START_TIMEOUT = 90.0;  // models load and warm up first
constexpr double RUN_TIMEOUT = 120.0;   // for what a run shows: a loaded machine shows it late
const cv::Vec3b HUD_GREEN(0, 220, 0);
const cv::Vec3b HUD_YELLOW(0, 220, 220);
const cv::Vec3b HUD_OFF_RED(0, 0, 200);
const cv::Vec3b HUD_GREY(200, 200, 200);

void wait_running(ChildProcess& qex) {
    ASSERT_TRUE(qex.wait_for_output("  QEX v4 is running!", Seconds(START_TIMEOUT)))
        << qex.output() << "\n--- stderr ---\n" << qex.errors();
}

std::string finish(ChildProcess& qex, double seconds) {
    const auto status = qex.wait(Seconds(seconds));
    EXPECT_EQ(status, 0) << qex.output() << "\n--- stderr ---\n" << qex.errors();
    return qex.output();
}

// A line "  [QEX v4 TURBO] 60fps (30 game) | 59 distinct x2 | espcn 12ms rife 8ms warp 1ms |
// hit 97% | cache 100% | latency 52/61ms" (or REF).
bool has_live_line(const std::string& output) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        int fps = 0, game = 0, distinct = 0, multi = 0, espcn = 0, rife = 0, warp = 0, hit = 0, cache = 0, median = 0,
            p90 = 0;
        char accel[8] = {0};
        int consumed = 0;
        if (std::sscanf(line.c_str(),
                        "  [QEX v4 %7[A-Z]] %dfps (%d game) | %d distinct x%d | espcn %dms rife %dms warp %dms | hit %d%% | "
                        "cache %d%% | latency %d/%dms%n",
                        accel, &fps, &game, &distinct, &multi, &espcn, &rife, &warp, &hit, &cache, &median, &p90,
                        &consumed) == 12 &&
            size_t(consumed) == line.size() && (std::string(accel) == "TURBO" || std::string(accel) == "REF"))
            return true;
    }
    return false;
}

// HUD pixels in the top-left corner of the screen: a status line and the grey second line.
struct HudPixels {
    int status = 0;
    int figures = 0;
    bool shown() const { return status > 30 && figures > 30; }
};

HudPixels hud_pixels(const cv::Mat& screen) {
    if (screen.empty()) return {};
    const cv::Mat corner = screen(cv::Rect(0, 0, std::min(screen.cols, 520), 80));
    return {count_near(corner, HUD_GREEN) + count_near(corner, HUD_YELLOW), count_near(corner, HUD_GREY, 20)};
}

void expect_hud(const cv::Mat& screen, const std::string& where) {
    ASSERT_FALSE(screen.empty());
    const HudPixels hud = hud_pixels(screen);
    EXPECT_GT(hud.status, 30) << "no HUD status line in " << where;
    EXPECT_GT(hud.figures, 30) << "no HUD figures line in " << where;
}

// Waits until the HUD is on the screen (a loaded machine shows the first frames late) and
// checks it on that screen.
void expect_hud_soon(const XvfbServer& server, const std::string& where) {
    cv::Mat screen;
    eventually([&] { return hud_pixels(screen = screenshot(server)).shown(); }, RUN_TIMEOUT);
    expect_hud(screen, where);
}

// Lets a run that has no end of its own go on for at least `seconds` and until its display
// trace holds `enough`, then ends it with Ctrl+C and returns its output. A busy machine only
// takes longer to get there; a stalled pipeline never does and fails here.
std::string run_until(ChildProcess& qex, double seconds, const std::string& trace,
                      const std::function<bool(const TraceSoFar&)>& enough) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + Seconds(RUN_TIMEOUT);
    bool reached = false;
    while (std::chrono::steady_clock::now() < deadline && !qex.wait(Seconds(0)).has_value()) {
        reached = std::chrono::steady_clock::now() >= start + Seconds(seconds) && enough(trace_so_far(trace));
        if (reached) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const TraceSoFar so_far = trace_so_far(trace);
    EXPECT_TRUE(reached) << "after " << RUN_TIMEOUT << " s the trace holds " << so_far.real << " real and "
                         << so_far.generated << " generated frames";
    qex.signal(SIGINT);
    return finish(qex, 60);
}

TEST(QexRun, WindowedCappedRunFollowsTheGameShowsGeneratedFramesAndTheHud) {
    GameDesktop desktop(1280, 720, 30, 1280, 720);
    const std::string trace = std::string(QEX_E2E_SCREENSHOT_DIR) + "/windowed_trace.txt";
    std::filesystem::create_directories(QEX_E2E_SCREENSHOT_DIR);
    auto qex = start_qex({"--no-overlay", "--cap-fps", "30", "--display-trace", trace}, desktop.server.env());
    wait_running(*qex);
    expect_hud_soon(desktop.server, "the windowed run");
    const std::string shot = save_screenshot(desktop.server, "windowed_hud");
    // Eight seconds at least, and until generated frames were shown and 20 spacings of real
    // frames can be measured.
    const std::string out =
        run_until(*qex, 8, trace, [](const TraceSoFar& t) { return t.generated > 0 && t.real > 20; });
    std::cout << "screenshot: " << shot << "\n";

    const double uptime = report_number(out, "Uptime:");
    const double game_frames = report_number(out, "Game frames:");
    const double game_fps = report_number(out, "Game FPS:");
    // Upper bounds carry the point (the window is not captured, the cap holds); a stalled
    // pipeline is caught by the wait above, since a busy machine slows the display loop down.
    EXPECT_LT(game_fps, 33.0);
    EXPECT_LE(game_frames, 30 * uptime + 2) << "the cap allows one frame per 1/30 s";
    EXPECT_GT(report_number(out, "Interp frames:"), 0.0) << out;
    EXPECT_TRUE(report_value(out, "Hit rate:"));
    for (const char* label : {"Avg warp:", "Avg ESPCN:", "Avg RIFE:", "Avg AI total:", "ESPCN cache:"})
        EXPECT_TRUE(report_value(out, label)) << label;
    EXPECT_NE(out.find("  Ctrl+Shift+G = toggle | Ctrl+Shift+S = stats | Ctrl+Shift+Q = quit\n"), std::string::npos);

    const DisplayOrder order = check_display_order(read_trace(trace));
    EXPECT_GT(order.generated, 0) << "generated frames were shown";
    ASSERT_GE(order.real_gaps.size(), 20u);
    const double interval = order.median_real_gap();
    EXPECT_GT(interval, 1.0 / 33) << "real frames come at most at the game's rate";
    std::cout << "generated frames " << order.generated << ", skipped " << order.skipped << ", real frames "
              << order.real << " (" << order.raw << " shown as captured), median real spacing "
              << interval * 1000 << " ms, generated frames from their target: median "
              << DisplayOrder::quantile(order.generated_offsets, 0.5) * 1000 << " ms, p90 "
              << DisplayOrder::quantile(order.generated_offsets, 0.9) * 1000 << " ms\n";
}

TEST(QexRun, ASlowWorkerShowsNoStaleFrameAndGeneratesForEverySecondPair) {
    // A whole pair takes at least 120 ms (the test option sleeps in the flow step) against 50 ms
    // between game frames: after each pair with flow the worker only upscales. (The margin is
    // wide on purpose: the worker pairs neighbours again as soon as the game's mean interval
    // exceeds a pair's time, and a loaded machine slows the test game down.)
    GameDesktop desktop(960, 540, 20, 960, 540);
    const std::string trace = std::string(QEX_E2E_SCREENSHOT_DIR) + "/slow_worker_trace.txt";
    std::filesystem::create_directories(QEX_E2E_SCREENSHOT_DIR);
    auto qex = start_qex({"--no-overlay", "--display-trace", trace, "--test-slow-flow-ms", "120"}, desktop.server.env());
    wait_running(*qex);
    const std::string out =
        run_until(*qex, 8, trace, [](const TraceSoFar& t) { return t.real > 40 && t.pairs_with_generated >= 3; });
    const DisplayOrder order = check_display_order(read_trace(trace));
    ASSERT_GT(order.real, 40) << out;
    EXPECT_GE(order.pairs_with_generated.size(), 3u) << "generation went on";
    for (size_t i = 1; i < order.pairs_with_generated.size(); ++i)
        EXPECT_GE(order.pairs_with_generated[i] - order.pairs_with_generated[i - 1], 2)
            << "neighbouring pairs " << order.pairs_with_generated[i - 1] << " and " << order.pairs_with_generated[i]
            << " both got generated frames";
    const double pairs = report_number(out, "Game frames:");
    EXPECT_LE(double(order.generated + order.skipped), pairs / 2 + 1);
    EXPECT_NE(out.find("frames upscaled only"), std::string::npos) << out;
}

// How a run ends, seen from outside: with a preloaded probe whose destructor leaves a marker when
// the process ends through exit(). A run whose threads all ended returns from main (the marker
// appears: the probe sees exits). A run whose worker is stuck past its bounded wait (the flow step
// of its first pair with flow sleeps ten minutes, the test option; no cancellation reaches a
// sleep) lets the thread go, prints its whole report and ends through _Exit with status 0, so no
// static destructor (the inference runtime's among them) runs under that thread: no marker.
TEST(QexRun, ARunWithAThreadLetGoEndsWithItsReportAndSkipsTheStaticDestructors) {
    struct Case {
        const char* what;
        std::vector<std::string> extra;
        bool destructors_run;
    };
    const Case cases[] = {{"every thread ended", {}, true},
                          {"the worker was let go", {"--test-slow-flow-ms", "600000"}, false}};
    for (const Case& c : cases) {
        const TempDir dir("qex-exit-probe");
        const std::string marker = (dir / "destructors_ran").string();
        GameDesktop desktop(960, 540, 20, 960, 540);
        std::map<std::string, std::string> env = desktop.server.env();
        env["LD_PRELOAD"] = QEX_EXIT_PROBE_LIBRARY;
        env["QEX_EXIT_PROBE_MARKER"] = marker;
        std::vector<std::string> arguments{"--no-overlay", "--cpu-inference", "--duration", "5"};
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        auto qex = start_qex(arguments, env);
        wait_running(*qex);
        // Ten minutes of sleep would outlast this deadline: the run ends without its worker.
        ASSERT_EQ(qex->wait(Seconds(180)), 0) << c.what << "\n" << qex->output() << "\n--- stderr ---\n" << qex->errors();
        const std::string out = qex->output();
        EXPECT_NE(out.find("  QEX v4 Turbo -- Session Report\n"), std::string::npos) << c.what << "\n" << out;
        EXPECT_GT(report_number(out, "Game frames:"), 0.0) << c.what;
        // "hits/frames (rate)": the worker made the frames to show (at the game's size without an
        // upscale, the screen being the game's size).
        const std::string cache = report_value(out, "ESPCN cache:").value_or("");
        EXPECT_GT(std::atoi(cache.substr(cache.find('/') + 1).c_str()), 0) << c.what << ": the worker ran\n" << out;
        const std::string rule(60, '=');
        ASSERT_GE(out.size(), rule.size() + 1);
        EXPECT_EQ(out.substr(out.size() - rule.size() - 1), rule + "\n") << c.what << ": the report is complete\n" << out;
        EXPECT_EQ(std::filesystem::exists(marker), c.destructors_run) << c.what;
    }
}

TEST(QexRun, OverlayCoversTheScreenPassesClicksAndStaysOutOfTheCapture) {
    // 20 fps and no cap: were the overlay captured, its own frames would raise the game rate.
    GameDesktop desktop(1280, 720, 20, 1280, 720);
    auto qex = start_qex({"--duration", "8"}, desktop.server.env());
    wait_running(*qex);
    EXPECT_NE(qex->output().find("  [Overlay] Fullscreen click-through (1280x720)\n"), std::string::npos)
        << qex->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    desktop.server.use();
    WindowStyler styler;
    const NativeWindow overlay = styler.find_by_title("QEX v4");
    ASSERT_NE(overlay, 0u);
    Display* display = XOpenDisplay(desktop.server.display().c_str());
    ASSERT_NE(display, nullptr);
    XWindowAttributes attributes{};
    ASSERT_NE(XGetWindowAttributes(display, Window(overlay), &attributes), 0);
    XCloseDisplay(display);
    EXPECT_EQ(attributes.x, 0);
    EXPECT_EQ(attributes.y, 0);
    EXPECT_EQ(attributes.width, 1280);
    EXPECT_EQ(attributes.height, 720);

    ASSERT_EQ(xdotool(desktop.server, {"mousemove", "640", "360", "click", "1"}), 0);
    EXPECT_TRUE(eventually([&] { return desktop.game.count("click 1 640 360\n") == 1; }))
        << "the click did not reach the game under the overlay";
    expect_hud(screenshot(desktop.server), "the overlay");
    std::cout << "screenshot: " << save_screenshot(desktop.server, "overlay_hud") << "\n";

    const std::string out = finish(*qex, 60);
    const double game_fps = report_number(out, "Game FPS:");
    // The upper bounds carry the point; how many of the game's frames a loaded machine
    // captures is a figure, so below it only has to be some.
    EXPECT_GT(report_number(out, "Game frames:"), 0.0) << "no frame of the game was captured";
    EXPECT_LT(game_fps, 23.0) << "the capture saw more than the game";
    EXPECT_LT(report_number(out, "Game frames:"), 23.0 * report_number(out, "Uptime:"));
}

TEST(QexRun, HotkeysPauseResumeReportAndQuit) {
    GameDesktop desktop(960, 540, 30, 960, 540);
    auto qex = start_qex({"--no-overlay", "--duration", "200"}, desktop.server.env());
    wait_running(*qex);
    ASSERT_NE(qex->output().find("  [Hotkeys] Ctrl+Shift+G=toggle, S=stats, Q=quit\n"), std::string::npos);

    ASSERT_EQ(xdotool(desktop.server, {"key", "ctrl+shift+g"}), 0);
    ASSERT_TRUE(qex->wait_for_output("  [QEX v4] PAUSED\n", Seconds(RUN_TIMEOUT))) << qex->output();
    // The next frame shown carries the paused HUD; a loaded machine shows it late.
    auto off_pixels = [&] {
        const cv::Mat paused = screenshot(desktop.server);
        return paused.empty() ? 0 : count_near(paused(cv::Rect(0, 0, 300, 40)), HUD_OFF_RED, 30);
    };
    eventually([&] { return off_pixels() > 20; }, RUN_TIMEOUT);
    EXPECT_GT(off_pixels(), 20) << "HUD reads QEX OFF";
    std::cout << "screenshot: " << save_screenshot(desktop.server, "paused_hud") << "\n";
    ASSERT_EQ(xdotool(desktop.server, {"key", "ctrl+shift+g"}), 0);
    ASSERT_TRUE(qex->wait_for_output("  [QEX v4] ON\n", Seconds(RUN_TIMEOUT)));

    ASSERT_EQ(xdotool(desktop.server, {"key", "ctrl+shift+s"}), 0);
    ASSERT_TRUE(qex->wait_for_output(" | hit ", Seconds(RUN_TIMEOUT)));
    EXPECT_TRUE(has_live_line(qex->output())) << qex->output();

    ASSERT_EQ(xdotool(desktop.server, {"key", "ctrl+shift+q"}), 0);
    const std::string out = finish(*qex, 60);
    EXPECT_LT(report_number(out, "Uptime:"), 150.0);
    EXPECT_NE(out.find("  QEX v4 Turbo -- Session Report\n"), std::string::npos);
}

// Types `key` into qex's window. Finding and focusing the window can fail for a moment on a
// loaded server; it is tried again until it works (the key itself is sent once it does).
bool key_into_window(const XvfbServer& server, const std::string& key) {
    return eventually([&] { return xdotool(server, {"search", "--name", "^QEX v4$", "windowfocus", "--sync"}) == 0; },
                      RUN_TIMEOUT) &&
           xdotool(server, {"search", "--name", "^QEX v4$", "windowfocus", "--sync", "key", key}) == 0;
}

TEST(QexRun, QInTheWindowEndsTheRunShiftQAndEscapeDoNot) {
    GameDesktop desktop(960, 540, 30, 640, 360);
    auto qex = start_qex({"--no-overlay", "--duration", "200"}, desktop.server.env());
    wait_running(*qex);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (const char* key : {"shift+q", "Escape", "Q"}) ASSERT_TRUE(key_into_window(desktop.server, key)) << key;
    // The keys above are handled by the time the window has shown a few more frames: a
    // status request after them answers only while the run goes on.
    const size_t before = qex->output().size();
    ASSERT_EQ(xdotool(desktop.server, {"key", "ctrl+shift+s"}), 0);
    ASSERT_TRUE(qex->wait_for_output("  [QEX v4 ", Seconds(RUN_TIMEOUT), before)) << qex->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(qex->wait(Seconds(0.1)).has_value()) << "Shift+Q or Escape ended the run";
    ASSERT_TRUE(key_into_window(desktop.server, "q"));
    const std::string out = finish(*qex, 60);
    EXPECT_LT(report_number(out, "Uptime:"), 150.0) << "q ended the run, not its duration";
}

TEST(QexRun, ADurationEndsTheRunByItselfAtThatTime) {
    GameDesktop desktop(960, 540, 30, 640, 360);
    auto qex = start_qex({"--no-overlay", "--duration", "3"}, desktop.server.env());
    wait_running(*qex);
    const std::string out = finish(*qex, 60);
    EXPECT_NEAR(report_number(out, "Uptime:"), 3.0, 0.6) << out;
    EXPECT_NE(out.find("  QEX v4 Turbo -- Session Report\n"), std::string::npos);
}

// Ctrl+C, `kill` (SIGTERM) and a logout (SIGHUP) end a run alike: with its report and status 0
// (SIGTERM and SIGHUP ended it with no report, status 143 and 129).
TEST(QexRun, CtrlCTerminationAndHangupEndTheRunWithTheReport) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        GameDesktop desktop(960, 540, 30, 640, 360);
        auto qex = start_qex({"--no-overlay", "--duration", "200"}, desktop.server.env());
        wait_running(*qex);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        qex->signal(signal_number);
        const std::string out = finish(*qex, 60);
        EXPECT_LT(report_number(out, "Uptime:"), 150.0) << strsignal(signal_number);
        EXPECT_GT(report_number(out, "Game frames:"), 0.0) << strsignal(signal_number);
    }
}

TEST(QexRun, BenchmarkShowsNothingAndEndsAfterFiveHundredFrames) {
    GameDesktop desktop(960, 540, 60, 960, 540);
    auto qex = start_qex({"--benchmark"}, desktop.server.env());
    wait_running(*qex);
    desktop.server.use();
    WindowStyler styler;
    EXPECT_EQ(styler.find_by_title("QEX v4", 0.5), 0u) << "a benchmark run opens no window";
    const std::string out = finish(*qex, 120);
    EXPECT_EQ(out.find("Ctrl+Shift+G = toggle"), std::string::npos);
    EXPECT_EQ(report_value(out, "Total displayed:"), "500");
}

TEST(QexRun, ComparePanelShowsFourLabelledQuadrants) {
    GameDesktop desktop(1920, 1080, 30, 1280, 720);
    auto qex = start_qex({"--compare", "--cap-fps", "30"}, desktop.server.env());
    wait_running(*qex);
    // The panel fills the 1920 x 1080 window; labels sit at the bottom left of each quadrant,
    // clear of the HUD over the first one. The run goes on until the panel with its labels and
    // the HUD is on the screen (a loaded machine shows it late), then ends with Ctrl+C.
    const cv::Rect top_left(0, 480, 320, 60);
    const cv::Rect top_right(960, 480, 320, 60);
    const cv::Rect bottom_left(0, 1020, 320, 60);
    const cv::Rect bottom_right(960, 1020, 320, 60);
    cv::Mat screen;
    eventually([&] {
        screen = screenshot(desktop.server);
        return screen.size() == cv::Size(1920, 1080) && hud_pixels(screen).shown() &&
               count_near(screen(top_left), cv::Vec3b(0, 0, 255), 50) > 50 &&
               count_near(screen(top_right), cv::Vec3b(0, 255, 0), 50) > 50 &&
               count_near(screen(bottom_left), cv::Vec3b(255, 200, 0), 50) > 50;
    }, RUN_TIMEOUT);
    std::cout << "screenshot: " << save_screenshot(desktop.server, "compare_panel") << "\n";
    qex->signal(SIGINT);
    finish(*qex, 60);
    ASSERT_EQ(screen.size(), cv::Size(1920, 1080));
    EXPECT_GT(count_near(screen(top_left), cv::Vec3b(0, 0, 255), 50), 50) << "540p Bilinear label, not under the HUD";
    EXPECT_GT(count_near(screen(top_right), cv::Vec3b(0, 255, 0), 50), 50) << "ESPCN x2 label";
    EXPECT_GT(count_near(screen(bottom_left), cv::Vec3b(255, 200, 0), 50), 50) << "Bicubic x2 label";
    EXPECT_GT(count_near(screen(bottom_right), cv::Vec3b(0, 220, 220), 50) +
                  count_near(screen(bottom_right), cv::Vec3b(100, 100, 100), 20),
              50)
        << "Interpolated or Waiting... label";
    expect_hud(screen, "the comparison panel");
}

}  // namespace
}  // namespace qex::test
