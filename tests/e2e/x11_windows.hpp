// SPDX-License-Identifier: GPL-3.0-or-later
// Test helpers that look at a private X server's windows through Xlib. Include it after every
// other header: Xlib's macros clash with names in them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qex::test {

// Children of `window` in stacking order, bottom-most first.
inline std::vector<Window> children(Display* display, Window window) {
    Window root = 0, parent = 0;
    Window* list = nullptr;
    unsigned count = 0;
    std::vector<Window> result;
    if (XQueryTree(display, window, &root, &parent, &list, &count) != 0 && list != nullptr)
        result.assign(list, list + count);
    if (list != nullptr) XFree(list);
    return result;
}

// A 32-bit property of `window` holding one value, e.g. _NET_WM_PID.
inline std::optional<unsigned long> cardinal(Display* display, Window window, const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False, AnyPropertyType,
                           &type, &format, &count, &remaining, &data) == Success &&
        data != nullptr && format == 32 && count == 1)
        value = *reinterpret_cast<unsigned long*>(data);
    if (data != nullptr) XFree(data);
    return value;
}

// Every window titled `title` whose _NET_WM_PID is `pid`.
inline std::vector<Window> windows_of(Display* display, const std::string& title, pid_t pid) {
    std::vector<Window> found;
    std::vector<Window> stack{DefaultRootWindow(display)};
    while (!stack.empty()) {
        const Window window = stack.back();
        stack.pop_back();
        char* name = nullptr;
        if (XFetchName(display, window, &name) != 0 && name != nullptr) {
            if (title == name && cardinal(display, window, "_NET_WM_PID") == static_cast<unsigned long>(pid))
                found.push_back(window);
            XFree(name);
        }
        for (Window child : children(display, window)) stack.push_back(child);
    }
    return found;
}

// Where `window` lies in root coordinates (its content), or nothing when it is gone.
inline std::optional<std::vector<int>> root_area(Display* display, Window window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child))
        return std::nullopt;
    return std::vector<int>{x, y, attributes.width, attributes.height};
}

}  // namespace qex::test
