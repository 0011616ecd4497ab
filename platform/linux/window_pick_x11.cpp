// SPDX-License-Identifier: GPL-3.0-or-later
// Picking a window on X11: an active pointer grab on the root window with a cross-hair cursor;
// the press reports the child of the root under the pointer, and the application window is
// the first window in it, depth first, that carries WM_STATE (a window manager's frame does
// not; without a window manager the child itself is the application's window).

#include "platform/window_pick.hpp"

#include "platform/linux/x11_property.hpp"
#include "platform/linux/x11_support.hpp"

#include <X11/Xatom.h>
#include <X11/cursorfont.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace qex {

namespace {

bool has_wm_state(Display* display, Window window) {
    x11::ErrorTrap trap(display);
    const Atom wm_state = x11::atom(display, "WM_STATE");
    return x11::WindowProperty(display, window, wm_state, wm_state, 2).count() > 0;
}

Window application_window(Display* display, Window top_level) {
    std::vector<Window> stack{top_level};
    while (!stack.empty()) {
        const Window window = stack.back();
        stack.pop_back();
        if (has_wm_state(display, window)) return window;
        for (Window child : x11::children(display, window)) stack.push_back(child);
    }
    return top_level;
}

}  // namespace

NativeWindow pick_window_by_click(double timeout_seconds, const std::function<bool()>& give_up) {
    x11::DisplayConnection connection;
    if (!connection.valid()) throw WindowPickError(x11::DisplayConnection::failure_reason());
    Display* display = connection.get();
    const Window root = connection.root();
    Cursor cursor = XCreateFontCursor(display, XC_crosshair);
    const int grabbed = XGrabPointer(display, root, False, ButtonPressMask | ButtonReleaseMask,
                                     GrabModeSync, GrabModeAsync, root, cursor, CurrentTime);
    if (grabbed != GrabSuccess) {
        XFreeCursor(display, cursor);
        throw WindowPickError("another program holds the mouse pointer; cannot pick a window");
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeout_seconds));
    Window picked = 0;
    bool pressed = false;
    bool cancelled = false;
    XAllowEvents(display, SyncPointer, CurrentTime);
    XFlush(display);
    bool given_up = false;
    while (!pressed && std::chrono::steady_clock::now() < deadline && !(given_up = give_up && give_up())) {
        while (XPending(display) > 0 && !pressed) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != ButtonPress) continue;
            pressed = true;
            cancelled = event.xbutton.button != Button1;
            picked = event.xbutton.subwindow;
        }
        if (pressed) break;
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, 50);
    }
    XUngrabPointer(display, CurrentTime);
    XFreeCursor(display, cursor);
    XSync(display, False);
    if (given_up) throw WindowPickError("picking a window was interrupted");
    if (!pressed) throw WindowPickError("no window was clicked");
    if (cancelled) throw WindowPickError("picking a window was cancelled");
    if (picked == 0 || picked == root) throw WindowPickError("the click hit no window");
    return application_window(display, picked);
}

}  // namespace qex
