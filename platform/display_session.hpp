// SPDX-License-Identifier: GPL-3.0-or-later
// Whether this process can open windows on a desktop display at all, which kind of desktop it
// is (X11, or a Wayland compositor with XWayland beside it), and whether the display it was
// using has gone away.
#pragma once

#include <string>
#include <vector>

namespace qex {

// True when a desktop display answers (on Linux: the X display named by DISPLAY opens, or a
// Wayland display is named). Opens no window.
bool desktop_display_available();

// Before the first window of a program whose toolkit draws at the system's DPI (the control
// panel): declares the process aware of that DPI, so the desktop does not scale its windows as
// pictures (Windows: SetProcessDpiAwareness with PROCESS_SYSTEM_DPI_AWARE). False where the
// system refused (the awareness was declared already) or there is nothing to declare (Linux).
bool declare_system_dpi_awareness();

// True once a connection of this process to the desktop display has broken (the display
// server went away). Every facility then stops using its connection; nothing is retried.
bool desktop_display_lost();

// The desktop this process runs on, as found once at start.
struct DesktopSession {
    bool wayland = false;          // a Wayland compositor answers and X11 was not forced
    bool x11_forced = false;       // asked to use X11 (under Wayland: XWayland) whatever runs
    std::string wayland_display;   // WAYLAND_DISPLAY; empty when unset
    std::string x11_display;       // DISPLAY (XWayland's under Wayland); empty when unset
    bool layer_shell = false;      // the compositor places overlay surfaces (zwlr_layer_shell_v1)
    std::string wayland_problem;   // why a named Wayland display is not used; empty otherwise
    bool native = false;           // the platform's own desktop (Windows): neither X11 nor Wayland
};

// Looks at the environment and, where a Wayland display is named, asks the compositor what it
// offers (one short connection). `force_x11`: use X11 even under Wayland.
DesktopSession detect_desktop_session(bool force_x11);

}  // namespace qex
