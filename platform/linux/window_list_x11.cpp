// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/window_list.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>

#include "platform/linux/x11_property.hpp"
#include "platform/linux/x11_support.hpp"

namespace qex {

namespace {

// _NET_CLIENT_LIST_STACKING (bottom-most first), else _NET_CLIENT_LIST; empty without a
// window manager that keeps one.
std::vector<Window> client_list(Display* display, Window root) {
    for (const char* name : {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST"}) {
        std::vector<Window> windows;
        for (unsigned long id : x11::WindowProperty(display, root, x11::atom(display, name), XA_WINDOW, 4096).longs())
            windows.push_back(Window(id));
        if (!windows.empty()) return windows;
    }
    return {};
}

std::string class_of(Display* display, Window window) {
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint) == 0) return "";
    std::string value = hint.res_class != nullptr ? hint.res_class : "";
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    return value;
}

// A panel, a dock (a tray host such as trayer) or the desktop itself: part of the desktop, not
// a window a user works in, by its _NET_WM_WINDOW_TYPE.
bool is_desktop_part(Display* display, Window window) {
    const Atom dock = x11::atom(display, "_NET_WM_WINDOW_TYPE_DOCK");
    const Atom desktop = x11::atom(display, "_NET_WM_WINDOW_TYPE_DESKTOP");
    for (unsigned long type :
         x11::WindowProperty(display, window, x11::atom(display, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 16).longs())
        if (type == dock || type == desktop) return true;
    return false;
}

}  // namespace

std::vector<TopLevelWindow> list_top_level_windows() {
    x11::DisplayConnection connection;
    if (!connection.valid()) return {};
    Display* display = connection.get();
    x11::ErrorTrap trap(display);  // a window may go away while it is being read

    std::vector<Window> candidates = client_list(display, connection.root());
    const bool from_manager = !candidates.empty();
    if (!from_manager) candidates = x11::children(display, connection.root());

    std::vector<TopLevelWindow> result;
    for (Window window : candidates) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, window, &attributes) == 0) continue;
        // A managed client may be unmapped on another workspace; it is still a window to pick.
        if (!from_manager && (attributes.map_state != IsViewable || attributes.override_redirect))
            continue;
        TopLevelWindow entry;
        entry.id = window;
        entry.title = x11::window_title(display, window).value_or("");
        entry.app_class = class_of(display, window);
        entry.width = attributes.width;
        entry.height = attributes.height;
        // Unnamed helper windows (input-only bars, toolkit leaders) are nothing a user picks, nor
        // are panels and docks.
        if (entry.title.empty() && entry.app_class.empty()) continue;
        if (is_desktop_part(display, window)) continue;
        result.push_back(std::move(entry));
    }
    trap.sync();
    std::reverse(result.begin(), result.end());  // front-most first
    return result;
}

}  // namespace qex
