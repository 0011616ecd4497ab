// SPDX-License-Identifier: GPL-3.0-or-later
// The overlay under real window managers, with and without a compositing manager, all started
// by the test on a private X server: above a full-screen game, clicks through to it, never in
// the capture, and known by its window id and _NET_WM_PID rather than by its title alone.
#include <signal.h>

#include <string>
#include <vector>

#include "platform/window_style.hpp"
#include "tests/e2e/qex_session.hpp"

// Xlib last: its macros clash with names in the headers above.
#include "tests/e2e/x11_windows.hpp"

namespace qex::test {
namespace {

constexpr double START_TIMEOUT = 90.0;

// A desktop program started for the test, ended with its whole process group.
class DesktopHelper {
public:
    DesktopHelper(const std::vector<std::string>& argv, const XvfbServer& server)
        : _process(std::make_unique<ChildProcess>(argv, server.env())) {}
    ~DesktopHelper() {
        kill(-_process->pid(), SIGTERM);
        _process->wait(Seconds(5));
    }
    ChildProcess& process() { return *_process; }

private:
    std::unique_ptr<ChildProcess> _process;
};

bool has_property(Display* display, Window window, const char* name) {
    int count = 0;
    Atom* atoms = XListProperties(display, window, &count);
    const Atom wanted = XInternAtom(display, name, False);
    bool found = false;
    for (int i = 0; i < count; ++i) found = found || atoms[i] == wanted;
    if (atoms != nullptr) XFree(atoms);
    return found;
}

// The deepest window under the pointer.
Window pointer_window(Display* display) {
    Window at = DefaultRootWindow(display);
    for (;;) {
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        if (!XQueryPointer(display, at, &root, &child, &rx, &ry, &wx, &wy, &mask) || child == 0) return at;
        at = child;
    }
}

// Position of the child of the root that holds `window`, bottom-most 0; -1 when none.
int stacking_position(Display* display, Window window) {
    const Window root = DefaultRootWindow(display);
    const std::vector<Window> order = children(display, root);
    for (Window at = window; at != 0 && at != root;) {
        for (size_t i = 0; i < order.size(); ++i)
            if (order[i] == at) return int(i);
        Window r = 0, parent = 0;
        Window* list = nullptr;
        unsigned count = 0;
        if (XQueryTree(display, at, &r, &parent, &list, &count) == 0) return -1;
        if (list != nullptr) XFree(list);
        at = parent;
    }
    return -1;
}

struct DesktopCase {
    const char* name;
    std::vector<std::string> window_manager;
    bool compositor;
};

class QexUnderWindowManager : public ::testing::TestWithParam<DesktopCase> {};

TEST_P(QexUnderWindowManager, OverlayStaysAboveAFullScreenGamePassesClicksAndIsNeverCaptured) {
    XvfbServer server(1280, 720);
    Display* display = XOpenDisplay(server.display().c_str());
    ASSERT_NE(display, nullptr);
    const Window root = DefaultRootWindow(display);
    DesktopHelper manager(GetParam().window_manager, server);
    // Running once it names itself and keeps its list of clients (then it manages new windows).
    ASSERT_TRUE(eventually([&] {
        auto check = cardinal(display, root, "_NET_SUPPORTING_WM_CHECK");
        return check && cardinal(display, Window(*check), "_NET_SUPPORTING_WM_CHECK") == check &&
               (has_property(display, root, "_NET_CLIENT_LIST") || has_property(display, root, "_NET_ACTIVE_WINDOW"));
    }, 30.0)) << "the window manager did not start: " << manager.process().errors();
    std::unique_ptr<DesktopHelper> compositor;
    if (GetParam().compositor) {
        compositor = std::make_unique<DesktopHelper>(std::vector<std::string>{"picom", "--backend", "xrender"}, server);
        const Atom selection = XInternAtom(display, "_NET_WM_CM_S0", False);
        ASSERT_TRUE(eventually([&] { return XGetSelectionOwner(display, selection) != None; }, 30.0))
            << "the compositor did not start: " << compositor->process().errors();
    }

    // 20 fps and no cap: were the overlay captured, its own frames would raise the game rate.
    TestGame game(server, {"--fps", "20", "--width", "1280", "--height", "720", "--title", "Full Screen Game"});
    server.use();
    {
        WindowStyler styler;
        ASSERT_TRUE(styler.cover_screen(game.window()));
    }
    // A stranger's window with our title is never taken for the overlay.
    // Unmanaged, so that no manager places it where the test clicks.
    XSetWindowAttributes unmanaged{};
    unmanaged.override_redirect = True;
    Window stranger = XCreateWindow(display, root, 0, 0, 200, 100, 0, CopyFromParent, InputOutput,
                                    CopyFromParent, CWOverrideRedirect, &unmanaged);
    XStoreName(display, stranger, "QEX v4");
    XMapWindow(display, stranger);
    XSync(display, False);

    auto qex = start_qex({"--duration", "8"}, server.env());
    ASSERT_TRUE(qex->wait_for_output("  QEX v4 is running!", Seconds(START_TIMEOUT)))
        << qex->output() << "\n--- stderr ---\n" << qex->errors();
    EXPECT_EQ(qex->output().find("WARNING"), std::string::npos) << qex->output();

    std::vector<Window> overlay;
    ASSERT_TRUE(eventually([&] { return (overlay = windows_of(display, "QEX v4", qex->pid())).size() == 1; }, 10.0));
    EXPECT_TRUE(windows_of(display, "QEX v4", getpid()).empty());
    ASSERT_TRUE(eventually([&] {
        return stacking_position(display, overlay[0]) > stacking_position(display, Window(game.window()));
    }, 10.0)) << "the overlay is not above the game";
    {
        XWindowAttributes attributes{};
        ASSERT_NE(XGetWindowAttributes(display, overlay[0], &attributes), 0);
        EXPECT_EQ(attributes.width, 1280);
        EXPECT_EQ(attributes.height, 720);
    }
    EXPECT_FALSE(cardinal(display, stranger, "_QEX_CAPTURE_EXCLUDED").has_value())
        << "the stranger's window was styled as our overlay";

    // Where the game sees the click (a manager may keep decorations around it).
    int game_x = 0, game_y = 0;
    Window child = 0;
    ASSERT_TRUE(XTranslateCoordinates(display, root, Window(game.window()), 640, 400, &game_x, &game_y, &child));
    ASSERT_EQ(xdotool(server, {"mousemove", "640", "400", "click", "1"}), 0);
    const std::string click = "click 1 " + std::to_string(game_x) + " " + std::to_string(game_y) + "\n";
    EXPECT_TRUE(eventually([&] { return game.count(click) == 1; }, 10.0))
        << "the click did not reach the game under the overlay: " << game.process().output()
        << " pointer in " << std::hex << pointer_window(display) << ", game " << game.window() << ", overlay "
        << overlay[0] << std::dec;

    const auto status = qex->wait(Seconds(60));
    EXPECT_EQ(status, 0) << qex->output() << "\n--- stderr ---\n" << qex->errors();
    const std::string out = qex->output();
    const double game_fps = report_number(out, "Game FPS:");
    EXPECT_GT(game_fps, 8.0);
    EXPECT_LT(game_fps, 23.0) << "the capture saw more than the game";
    XCloseDisplay(display);
}

INSTANTIATE_TEST_SUITE_P(
    E2E, QexUnderWindowManager,
    ::testing::Values(DesktopCase{"Openbox", {"openbox"}, false},
                      DesktopCase{"OpenboxWithCompositor", {"openbox"}, true},
                      DesktopCase{"Xfwm4", {"dbus-run-session", "--", "xfwm4", "--compositor=off"}, false},
                      DesktopCase{"Xfwm4WithCompositor", {"dbus-run-session", "--", "xfwm4", "--compositor=off"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qex::test
