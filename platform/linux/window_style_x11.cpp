// SPDX-License-Identifier: GPL-3.0-or-later
// Overlay attributes on X11: the extended window-manager state "fullscreen" (or, without a
// window manager, the screen's geometry) to cover the screen, an empty XFixes input shape for
// click-through, the state "above" for topmost, _NET_WM_WINDOW_OPACITY for opacity, and the
// capture layer's exclusion list. When a window manager has put the window into a frame, the
// frame gets the same input shape and opacity, since it is the frame that sits on the screen.

#include "platform/window_style.hpp"

#include "platform/linux/capture_exclusion_x11.hpp"
#include "platform/linux/x11_property.hpp"
#include "platform/linux/x11_support.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace qex {

// Finds a window by its title and changes how it sits on the screen, through X requests sent over
// the one connection held here. Each change first asks exists(), which also turns away a
// connection that never opened and window 0, then queues its requests under an ErrorTrap. Xlib
// reports request errors later, so trap.sync() waits for the server and its code decides the
// result. True thus means that the server took the requests without error, not that a window
// manager has acted on them.
struct WindowStyler::Impl {
    x11::DisplayConnection connection;

    Display* display() const { return connection.get(); }

    bool exists(Window window) {
        if (!connection.valid() || window == 0) return false;
        // Asking about a missing window raises BadWindow, which the trap turns into a plain false.
        // The window can still vanish afterwards, so callers trap their own requests too.
        x11::ErrorTrap trap(display());
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display(), window, &attributes) != 0 && trap.sync() == 0;
    }

    // The window itself and, when it differs, the top-level frame that holds it.
    std::vector<Window> window_and_frame(Window window) {
        std::vector<Window> targets{window};
        Window top = x11::top_level_ancestor(display(), window);
        // 0 means the window vanished during the walk, an equal id that it has no frame; either
        // way the window stays the single target.
        if (top != 0 && top != window) targets.push_back(top);
        return targets;
    }
};

WindowStyler::WindowStyler() : _impl(std::make_unique<Impl>()) {}
WindowStyler::~WindowStyler() = default;

bool WindowStyler::available() const { return _impl->connection.valid(); }

NativeWindow WindowStyler::find_by_title(const std::string& title, double wait_seconds) {
    if (!available()) return 0;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(wait_seconds));
    // The search comes before the deadline check, so a wait of 0 still looks once. With 0.025 s
    // and instant searches it looks at 0, 10, 20 and 30 ms, then returns 0.
    for (;;) {
        if (Window window = x11::find_window_by_title(_impl->display(), title); window != 0)
            return window;
        if (std::chrono::steady_clock::now() >= deadline) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool WindowStyler::cover_screen(NativeWindow window) {
    if (!_impl->exists(window)) return false;
    Display* display = _impl->display();
    const int screen = DefaultScreen(display);
    return cover_area(window, cv::Rect(0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)));
}

bool WindowStyler::cover_area(NativeWindow window, const cv::Rect& area) {
    // An empty area must stop here: the casts below would turn a width of -1 into 4294967295, and
    // X rejects a width of 0.
    if (!_impl->exists(window) || area.empty()) return false;
    Display* display = _impl->display();
    x11::ErrorTrap trap(display);
    if (x11::window_manager_running(display)) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = x11::atom(display, "_NET_WM_STATE");
        event.xclient.format = 32;
        event.xclient.data.l[0] = 1;  // add
        event.xclient.data.l[1] = long(x11::atom(display, "_NET_WM_STATE_FULLSCREEN"));
        event.xclient.data.l[3] = 1;
        // The message goes to the root with these masks because the window manager listens there.
        // Fields left at zero by the initializer name no second state to change.
        XSendEvent(display, _impl->connection.root(), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
        XMoveResizeWindow(display, window, area.x, area.y, unsigned(area.width), unsigned(area.height));
    }
    return trap.sync() == 0;
}

bool WindowStyler::set_click_through(NativeWindow window) {
    if (!_impl->exists(window)) return false;
    Display* display = _impl->display();
    int event_base = 0;
    int error_base = 0;
    int major = 2;
    int minor = 0;
    // The call replaces major with the version agreed with the server, and must precede other
    // XFixes requests. Input shapes set from a region need version 2, so an answer of 1 gives
    // false.
    if (!XFixesQueryExtension(display, &event_base, &error_base) ||
        XFixesQueryVersion(display, &major, &minor) == 0 || major < 2)
        return false;
    x11::ErrorTrap trap(display);
    XserverRegion empty = XFixesCreateRegion(display, nullptr, 0);
    for (Window target : _impl->window_and_frame(window))
        XFixesSetWindowShapeRegion(display, target, ShapeInput, 0, 0, empty);
    // Requests are handled in order and the shape keeps its own copy, so the region can go at
    // once.
    XFixesDestroyRegion(display, empty);
    return trap.sync() == 0;
}

bool WindowStyler::set_topmost(NativeWindow window) {
    if (!_impl->exists(window)) return false;
    Display* display = _impl->display();
    const Atom state = x11::atom(display, "_NET_WM_STATE");
    const Atom above = x11::atom(display, "_NET_WM_STATE_ABOVE");
    x11::ErrorTrap trap(display);
    if (x11::window_manager_running(display)) {
        // The window manager owns the state of a mapped window: ask it.
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = state;
        event.xclient.format = 32;
        event.xclient.data.l[0] = 1;  // add
        event.xclient.data.l[1] = long(above);
        event.xclient.data.l[2] = 0;
        event.xclient.data.l[3] = 1;  // from a normal application
        XSendEvent(display, _impl->connection.root(), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
        // Nobody manages stacking: record the state and raise the window ourselves.
        std::vector<Atom> atoms;
        // longs() returns a copy, so the loop may outlive the temporary property. The old states
        // are read first because the write below replaces the whole list.
        for (unsigned long value : x11::WindowProperty(display, window, state, XA_ATOM, 64).longs())
            atoms.push_back(Atom(value));
        // Appending only when absent keeps repeated calls from growing the list.
        if (std::find(atoms.begin(), atoms.end(), above) == atoms.end()) atoms.push_back(above);
        XChangeProperty(display, window, state, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(atoms.data()), int(atoms.size()));
        // Raising works among siblings only, so a framed window comes to the front of the screen
        // only when its frame is raised too.
        for (Window target : _impl->window_and_frame(window)) XRaiseWindow(display, target);
    }
    return trap.sync() == 0;
}

bool WindowStyler::set_opaque(NativeWindow window) {
    if (!_impl->exists(window)) return false;
    Display* display = _impl->display();
    const Atom opacity = x11::atom(display, "_NET_WM_WINDOW_OPACITY");
    // Xlib reads 32-bit items from longs, hence unsigned long: a 4-byte variable would be too
    // short where long has 8 bytes.
    const unsigned long fully_opaque = 0xFFFFFFFFul;
    x11::ErrorTrap trap(display);
    for (Window target : _impl->window_and_frame(window))
        XChangeProperty(display, target, opacity, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&fully_opaque), 1);
    return trap.sync() == 0;
}

bool WindowStyler::exclude_from_capture(NativeWindow window) {
    if (!_impl->exists(window)) return false;
    Display* display = _impl->display();
    const unsigned long pid = static_cast<unsigned long>(getpid());
    x11::ErrorTrap trap(display);
    XChangeProperty(display, window, x11::atom(display, x11::EXCLUSION_PROPERTY), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    // The window joins the exclusion list only after the server has accepted the property, so a
    // failed call leaves the list unchanged.
    if (trap.sync() != 0) return false;
    x11::add_capture_exclusion(Window(window));
    return true;
}

}  // namespace qex
