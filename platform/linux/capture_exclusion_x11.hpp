// The process-wide list of windows that desktop capture leaves out. The window-styling side
// adds to it; every capturer reads it on every frame.
//
// Window ids are reused once a window is gone, so an id alone could later name somebody else's
// window. A registered window therefore also carries the property EXCLUSION_PROPERTY holding
// this process's id; a capturer honours an entry only while the window still carries it, and
// drops entries that no longer do.
#pragma once

#include <X11/Xlib.h>

#include <vector>

namespace qex::x11 {

inline constexpr const char* EXCLUSION_PROPERTY = "_QEX_CAPTURE_EXCLUDED";

void add_capture_exclusion(Window window);
void remove_capture_exclusion(Window window);
std::vector<Window> capture_exclusions();

}  // namespace qex::x11
