// Whether this process can open windows on a desktop display at all.
#pragma once

namespace qex {

// True when a desktop display answers (on Linux: the X display named by DISPLAY opens, or a
// Wayland display is named). Opens no window.
bool desktop_display_available();

}  // namespace qex
