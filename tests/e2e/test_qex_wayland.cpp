// SPDX-License-Identifier: GPL-3.0-or-later
// The real qex on a Wayland desktop of the test's own (headless sway with XWayland): the
// overlay is a layer-shell surface above the game that clicks pass through, capture of the
// XWayland game never sees it, --x11 keeps the XWayland window, a compositor without
// layer-shell (headless Weston) gets the XWayland window, and the ways start-up and a run end
// when the compositor is missing or goes away. Run by in_private_desktop.sh (an
// unprivileged user, namespaces of its own).
#include <signal.h>

#include <chrono>
#include <thread>

#include "core/png_file.hpp"
#include <opencv2/imgproc.hpp>

#include "platform/desktop_capture.hpp"
#include "platform/presenter.hpp"
#include "tests/e2e/qex_session.hpp"
#include "tests/fixtures/frame_code.hpp"
#include "tests/support/desktop_services.hpp"
#include "tests/support/wayland_desktop.hpp"

namespace qex::test {
namespace {

constexpr double START_TIMEOUT = 90.0;  // models load and warm up first
constexpr double RUN_TIMEOUT = 120.0;
const cv::Vec3b HUD_GREEN(0, 220, 0);
const cv::Vec3b HUD_YELLOW(0, 220, 220);
const cv::Vec3b MAGENTA(255, 0, 255);

using Clock = std::chrono::steady_clock;

// Repeats `check` until it holds or `seconds` have passed; whether it held.
template <typename Check>
bool eventually(double seconds, Check check) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
    while (!check()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

void wait_running(ChildProcess& qex) {
    ASSERT_TRUE(qex.wait_for_output("  QEX v4 is running!", Seconds(START_TIMEOUT)))
        << qex.output() << "\n--- stderr ---\n" << qex.errors();
}

// The HUD's status text in the top-left corner (green on a real frame, yellow on a generated
// one): only our overlay draws it.
bool hud_on_screen(const WaylandDesktop& desktop) {
    const cv::Mat shot = desktop.screenshot();
    if (shot.empty()) return false;
    const cv::Mat corner = shot(cv::Rect(0, 0, 420, 60));
    return count_near(corner, HUD_GREEN, 30) + count_near(corner, HUD_YELLOW, 30) > 40;
}

std::vector<std::string> game_arguments(const WaylandDesktop& desktop, bool still = false) {
    std::vector<std::string> args{"--fps", "30", "--width", std::to_string(desktop.width()), "--height",
                                  std::to_string(desktop.height())};
    if (still) args.push_back("--static");
    return args;
}

// Writes `pictures` as PNGs beside the other tests' screenshots where this user may write
// there; says where, for a failure message.
std::string keep_pictures(const std::string& test, const std::vector<std::pair<std::string, cv::Mat>>& pictures) {
    std::string where;
    for (const auto& [name, picture] : pictures) {
        const std::string path = std::string(QEX_E2E_SCREENSHOT_DIR) + "/wayland-" + test + "-" + name + ".png";
        try {
            write_png(path, picture);
            where += " " + path;
        } catch (const PngError&) {
        }
    }
    return where.empty() ? std::string() : "pictures:" + where;
}

TEST(QexWayland, TheOverlayIsALayerShellSurfaceOnTopThatClicksPassThrough) {
    WaylandDesktop desktop;
    TestGame game(desktop.env(), game_arguments(desktop));
    auto qex = start_qex({"--real", "--duration", "300"}, desktop.env());
    wait_running(*qex);
    const std::string started = qex->output();
    EXPECT_NE(started.find("  [Session] Wayland (" + desktop.wayland_display() +
                           "): overlay as a layer-shell surface, capture of XWayland windows on " +
                           desktop.x11_display() + " through Composite\n"),
              std::string::npos)
        << started;
    EXPECT_NE(started.find("  [Overlay] Layer-shell overlay, click-through (1920x1080)"), std::string::npos) << started;

    // On top: what the compositor shows carries the HUD of our frames.
    EXPECT_TRUE(eventually(RUN_TIMEOUT, [&] { return hud_on_screen(desktop); })) << qex->output();
    // Click-through: a click on the overlay reaches the game beneath. (A press that comes before
    // XWayland has taken the new pointer device is lost: the click is repeated until one lands.)
    EXPECT_TRUE(eventually(30.0, [&] {
        EXPECT_EQ(desktop.click(700, 400), 0);
        return game.count("click 1 700 400") >= 1;
    })) << game.process().output();
    EXPECT_TRUE(hud_on_screen(desktop));  // and the overlay is still there

    qex->signal(SIGINT);
    const auto status = qex->wait(Seconds(60));
    EXPECT_EQ(status, 0) << qex->output() << "\n--- stderr ---\n" << qex->errors();
    EXPECT_EQ(report_value(qex->output(), "Presenter:"), "layer-shell, shared memory") << qex->output();
}

TEST(QexWayland, KeyBindingsOfTheCompositorReachTheRunAsSignals) {
    WaylandDesktop desktop;
    TestGame game(desktop.env(), game_arguments(desktop));
    auto qex = start_qex({"--real", "--duration", "300"}, desktop.env());
    wait_running(*qex);
    EXPECT_NE(qex->output().find("  [Hotkeys] On Wayland the keys reach qex only while an XWayland window has the "
                                 "keyboard; bind them in the compositor to qex's signals"),
              std::string::npos)
        << qex->output();
    EXPECT_NE(qex->output().find("No desktop shortcuts: no session D-Bus to reach the desktop portal"),
              std::string::npos)
        << qex->output();
    const size_t before = qex->output().size();
    qex->signal(SIGRTMIN);  // what `pkill --signal RTMIN -x qex` in a key binding sends
    EXPECT_TRUE(qex->wait_for_output("  [QEX v4] PAUSED\n", Seconds(30), before)) << qex->output().substr(before);
    const size_t paused = qex->output().size();
    qex->signal(SIGRTMIN + 1);
    EXPECT_TRUE(qex->wait_for_output("  [QEX v4 TURBO] ", Seconds(30), paused)) << qex->output().substr(paused);
    qex->signal(SIGINT);
    EXPECT_EQ(qex->wait(Seconds(60)), 0) << qex->output() << "\n--- stderr ---\n" << qex->errors();
}

// Where the desktop offers no GlobalShortcuts (Debian's wlroots backend has none), qex says so
// beside the key grabs and signals it uses instead.
TEST(QexWayland, WithoutTheDesktopsShortcutsTheLineSaysWhyAndTheKeyGrabsStay) {
    WaylandDesktop desktop;
    DesktopServices services(desktop);
    ASSERT_TRUE(services.portal_ready()) << "the desktop portal did not start";
    TestGame game(desktop.env(), game_arguments(desktop));
    auto qex = start_qex({"--real", "--duration", "300"}, services.env());
    wait_running(*qex);
    const std::string out = qex->output();
    EXPECT_NE(out.find("  [Hotkeys] Ctrl+Shift+G=toggle, S=stats, Q=quit\n"), std::string::npos) << out;
    EXPECT_NE(out.find("No desktop shortcuts: the desktop portal offers no GlobalShortcuts"), std::string::npos) << out;
    qex->signal(SIGINT);
    EXPECT_EQ(qex->wait(Seconds(60)), 0) << qex->output() << "\n--- stderr ---\n" << qex->errors();
}

// A desktop whose portal offers GlobalShortcuts (the tests' backend behind the real portal):
// the three actions are bound there with their combinations as preferred triggers, and the
// desktop's presses of them reach the run.
TEST(QexWayland, TheDesktopsShortcutsReachTheRunThroughTheGlobalShortcutsPortal) {
    WaylandDesktop desktop;
    DesktopServices services(desktop, PortalBackend::debian, true);
    ASSERT_TRUE(services.portal_ready()) << "the desktop portal did not start";
    TestGame game(desktop.env(), game_arguments(desktop));
    auto qex = start_qex({"--real", "--duration", "300"}, services.env());
    wait_running(*qex);
    const std::string out = qex->output();
    EXPECT_NE(out.find("  [Hotkeys] Desktop shortcuts through the GlobalShortcuts portal: CTRL+SHIFT+g=toggle, "
                       "CTRL+SHIFT+s=stats, CTRL+SHIFT+q=quit\n"),
              std::string::npos)
        << out << services.bus_log();
    EXPECT_EQ(out.find("On Wayland the keys reach qex only"), std::string::npos) << out;
    EXPECT_EQ(out.find("Ctrl+Shift+G=toggle"), std::string::npos) << "X11 key grabs beside the desktop's:\n" << out;
    const std::string asked = services.bus_log();
    for (const char* line : {"bind toggle description=Pause or resume generated frames preferred_trigger=CTRL+SHIFT+g\n",
                             "bind stats description=Print the live figures preferred_trigger=CTRL+SHIFT+s\n",
                             "bind quit description=End the run preferred_trigger=CTRL+SHIFT+q\n"})
        EXPECT_NE(asked.find(line), std::string::npos) << line << asked;

    const size_t before = qex->output().size();
    EXPECT_EQ(services.press_shortcut("toggle"), 1);
    EXPECT_TRUE(qex->wait_for_output("  [QEX v4] PAUSED\n", Seconds(30), before)) << qex->output().substr(before);
    const size_t paused = qex->output().size();
    EXPECT_EQ(services.press_shortcut("stats"), 1);
    EXPECT_TRUE(qex->wait_for_output("  [QEX v4 TURBO] ", Seconds(30), paused)) << qex->output().substr(paused);
    EXPECT_EQ(services.press_shortcut("quit"), 1);
    EXPECT_EQ(qex->wait(Seconds(60)), 0) << qex->output() << "\n--- stderr ---\n" << qex->errors();
    EXPECT_NE(qex->output().find("Session Report"), std::string::npos) << qex->output();
    // The session the shortcuts were bound in ends with the run.
    EXPECT_TRUE(eventually(30.0, [&] { return services.bus_log().find("closed ") != std::string::npos; }))
        << services.bus_log();
    EXPECT_EQ(services.bus_log().find("CRITICAL"), std::string::npos) << services.bus_log();
}

TEST(QexWayland, CaptureOfTheXWaylandGameNeverSeesTheOverlayAndMatchesTheScreen) {
    WaylandDesktop desktop;
    TestGame game(desktop.env(), game_arguments(desktop, true));
    desktop.use();
    const cv::Rect output(0, 0, desktop.width(), desktop.height());
    // The game once the compositor shows it (its window is mapped before it is on screen).
    cv::Mat game_alone;
    ASSERT_TRUE(eventually(30.0, [&] {
        game_alone = desktop.screenshot();
        return !game_alone.empty() && count_near(game_alone, cv::Vec3b(0, 0, 0), 2) < output.area() / 2;
    }));
    ASSERT_EQ(count_near(game_alone, MAGENTA, 10), 0) << "the game itself shows magenta";

    std::unique_ptr<Presenter> overlay = Presenter::open("Wayland Capture Test", output, PresentPath::layer_shell);
    const cv::Mat ours(540, 960, CV_8UC3, cv::Scalar(MAGENTA[0], MAGENTA[1], MAGENTA[2]));
    // The overlay is on screen and covers it.
    EXPECT_TRUE(eventually(30.0, [&] {
        overlay->present(ours);
        const cv::Mat shot = desktop.screenshot();
        return !shot.empty() && count_near(shot, MAGENTA, 10) == output.area();
    }));

    auto capture = DesktopCapture::open();
    capture->start(30);
    std::shared_ptr<const cv::Mat> frame;
    EXPECT_TRUE(eventually(30.0, [&] {
        overlay->present(ours);
        if (auto f = capture->latest_frame()) frame = f;
        return frame != nullptr;
    }));
    capture->stop();
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(frame->size(), game_alone.size());
    EXPECT_EQ(count_near(*frame, MAGENTA, 10), 0) << "our own frame is in the capture";
    // What capture sees is what the screen shows of the game without us (above the strip with
    // the frame number, which goes on counting).
    const cv::Rect picture(0, 0, output.width, frame_code_layout(output.width, output.height).strip_y);
    cv::Mat difference;
    cv::absdiff((*frame)(picture), game_alone(picture), difference);
    EXPECT_LE(cv::norm(difference, cv::NORM_INF), 2.0) << keep_pictures("capture", {{"captured", *frame}, {"screen", game_alone}});
}

TEST(QexWayland, X11ForcedShowsTheOverlayAsAnXWaylandWindow) {
    WaylandDesktop desktop;
    TestGame game(desktop.env(), game_arguments(desktop));
    auto qex = start_qex({"--real", "--x11", "--duration", "2"}, desktop.env());
    const auto status = qex->wait(Seconds(START_TIMEOUT + RUN_TIMEOUT));
    const std::string out = qex->output();
    EXPECT_EQ(status, 0) << out << "\n--- stderr ---\n" << qex->errors();
    EXPECT_NE(out.find("  [Session] X11 forced by --x11 (" + desktop.x11_display() + ", under Wayland " +
                       desktop.wayland_display() + "): overlay as an XWayland window"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  [Overlay] Fullscreen click-through"), std::string::npos) << out;
    const auto presenter = report_value(out, "Presenter:");
    ASSERT_TRUE(presenter.has_value()) << out;
    EXPECT_EQ(presenter->find("layer-shell"), std::string::npos) << *presenter;
}

TEST(QexWayland, WithoutLayerShellTheOverlayIsAnXWaylandWindowAsTheLineSays) {
    WaylandDesktop desktop(1280, 720, Compositor::weston);
    TestGame game(desktop.env(), game_arguments(desktop));
    auto qex = start_qex({"--real", "--duration", "2"}, desktop.env());
    const auto status = qex->wait(Seconds(START_TIMEOUT + RUN_TIMEOUT));
    const std::string out = qex->output();
    EXPECT_EQ(status, 0) << out << "\n--- stderr ---\n" << qex->errors();
    EXPECT_NE(out.find("  [Session] Wayland (" + desktop.wayland_display() +
                       ") without layer-shell: overlay as an XWayland window (the compositor may keep it below "
                       "native windows), capture of XWayland windows on " + desktop.x11_display() +
                       " through Composite\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  [Overlay] Fullscreen click-through (1280x720)"), std::string::npos) << out;
    const auto presenter = report_value(out, "Presenter:");
    ASSERT_TRUE(presenter.has_value()) << out;
    EXPECT_EQ(presenter->find("layer-shell"), std::string::npos) << *presenter;
}

TEST(QexWayland, ANamedWaylandDisplayThatDoesNotAnswerLeavesTheX11PathWithOneLine) {
    WaylandDesktop desktop;
    TestGame game(desktop.env(), game_arguments(desktop));
    std::map<std::string, std::string> env = desktop.env();
    env["WAYLAND_DISPLAY"] = "wayland-nobody";
    auto qex = start_qex({"--real", "--duration", "2"}, env);
    const auto status = qex->wait(Seconds(START_TIMEOUT + RUN_TIMEOUT));
    const std::string out = qex->output();
    EXPECT_EQ(status, 0) << out << "\n--- stderr ---\n" << qex->errors();
    EXPECT_NE(out.find("  [Session] X11 (" + desktop.x11_display() +
                       "): cannot connect to the Wayland display wayland-nobody"),
              std::string::npos)
        << out;
}

TEST(QexWayland, TheCompositorGoneMidRunEndsTheRunWithItsReportAndStatus1) {
    WaylandDesktop desktop;
    TestGame game(desktop.env(), game_arguments(desktop));
    auto qex = start_qex({"--real", "--duration", "300"}, desktop.env());
    wait_running(*qex);
    ASSERT_TRUE(eventually(RUN_TIMEOUT, [&] { return hud_on_screen(desktop); })) << qex->output();
    desktop.kill_now();
    const auto status = qex->wait(Seconds(60));
    const std::string out = qex->output();
    EXPECT_EQ(status, 1) << out << "\n--- stderr ---\n" << qex->errors();
    EXPECT_NE(out.find("  [Display] The connection to the display was lost"), std::string::npos) << out;
    EXPECT_NE(out.find("Session Report"), std::string::npos) << out;
}

}  // namespace
}  // namespace qex::test
