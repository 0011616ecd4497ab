// SPDX-License-Identifier: GPL-3.0-or-later
// Dark title bars on X11: window managers and GTK-based decorations read the
// _GTK_THEME_VARIANT property of a top-level window.

#include "platform/window_theme.hpp"

#include "platform/linux/x11_support.hpp"

#include <cstring>

namespace qex {

bool set_dark_title_bar(NativeWindow window) {
    x11::DisplayConnection connection;
    if (!connection.valid() || window == 0) return false;
    Display* display = connection.get();
    static const char variant[] = "dark";
    x11::ErrorTrap trap(display);
    XChangeProperty(display, Window(window), x11::atom(display, "_GTK_THEME_VARIANT"),
                    x11::atom(display, "UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(variant), int(std::strlen(variant)));
    return trap.sync() == 0;
}

}  // namespace qex
