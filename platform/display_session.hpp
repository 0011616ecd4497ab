// SPDX-License-Identifier: GPL-3.0-or-later
// Whether this process can open windows on a desktop display at all, and whether the display
// it was using has gone away.
#pragma once

namespace qex {

// True when a desktop display answers (on Linux: the X display named by DISPLAY opens, or a
// Wayland display is named). Opens no window.
bool desktop_display_available();

// True once a connection of this process to the desktop display has broken (the display
// server went away). Every facility then stops using its connection; nothing is retried.
bool desktop_display_lost();

}  // namespace qex
