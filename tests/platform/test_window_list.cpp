// SPDX-License-Identifier: GPL-3.0-or-later
// The list of top-level windows on a private X server: the test game windows with their titles,
// classes and sizes, front-most first; menus, unnamed helpers, docks and the desktop left out; a
// window manager's client list preferred when there is one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/window_list.hpp"
#include "tests/support/test_game.hpp"
#include "tests/support/xvfb.hpp"

// Xlib last: its macros collide with other headers' names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using qex::TopLevelWindow;
using qex::test::TestGame;
using qex::test::XvfbServer;

std::vector<std::string> titles(const std::vector<TopLevelWindow>& windows) {
    std::vector<std::string> out;
    for (const auto& w : windows) out.push_back(w.title);
    return out;
}

class WindowListTest : public ::testing::Test {
protected:
    WindowListTest() : _server(800, 600) { _server.use(); }
    XvfbServer _server;
};

TEST_F(WindowListTest, WithoutAWindowManagerListsMappedNamedWindowsFrontMostFirst) {
    TestGame back(_server, {"--width", "320", "--height", "200", "--title", "Back Game"});
    TestGame front(_server, {"--width", "400", "--height", "300", "--title", "Front Game"});
    Display* display = XOpenDisplay(_server.display().c_str());
    ASSERT_NE(display, nullptr);
    // A menu (override-redirect), an unnamed window and an unmapped one: none of them listed.
    XSetWindowAttributes menu_attributes{};
    menu_attributes.override_redirect = True;
    const Window menu = XCreateWindow(display, DefaultRootWindow(display), 0, 0, 50, 50, 0, CopyFromParent,
                                      InputOutput, CopyFromParent, CWOverrideRedirect, &menu_attributes);
    XStoreName(display, menu, "Menu");
    XMapWindow(display, menu);
    const Window unnamed = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(display, unnamed);
    const Window hidden = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    XStoreName(display, hidden, "Hidden");
    // A tray host's dock ("panel" of class "trayer", as trayer makes it) and the desktop window.
    for (const char* type : {"_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_DESKTOP"}) {
        const Window part = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 30, 20, 0, 0, 0);
        XStoreName(display, part, "panel");
        XClassHint hint{const_cast<char*>("panel"), const_cast<char*>("trayer")};
        XSetClassHint(display, part, &hint);
        const Atom atom = XInternAtom(display, type, False);
        XChangeProperty(display, part, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&atom), 1);
        XMapWindow(display, part);
    }
    XSync(display, False);

    const auto windows = qex::list_top_level_windows();
    EXPECT_EQ(titles(windows), (std::vector<std::string>{"Front Game", "Back Game"}));
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].id, front.window());
    EXPECT_EQ(windows[0].app_class, "QexTestGame");
    EXPECT_EQ(windows[0].width, 400);
    EXPECT_EQ(windows[0].height, 300);
    EXPECT_EQ(windows[1].id, back.window());
    EXPECT_EQ(windows[1].width, 320);
    XCloseDisplay(display);
}

TEST_F(WindowListTest, PrefersTheWindowManagersClientListInItsStackingOrder) {
    TestGame first(_server, {"--title", "First"});
    TestGame second(_server, {"--title", "Second"});
    TestGame unmanaged(_server, {"--title", "Not A Client"});
    Display* display = XOpenDisplay(_server.display().c_str());
    ASSERT_NE(display, nullptr);
    // Bottom-most first, as a window manager keeps it: "Second" below "First".
    const unsigned long clients[2] = {second.window(), first.window()};
    XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_CLIENT_LIST_STACKING", False),
                    XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(clients), 2);
    XSync(display, False);
    EXPECT_EQ(titles(qex::list_top_level_windows()), (std::vector<std::string>{"First", "Second"}));
    XCloseDisplay(display);
}

}  // namespace
