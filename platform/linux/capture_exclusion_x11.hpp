// SPDX-License-Identifier: GPL-3.0-or-later
// The process-wide list of windows that desktop capture leaves out. The window-styling side
// adds to it; every capturer reads it on every frame.
//
// Window ids are reused once a window is gone, so an id alone could later name somebody else's
// window. A registered window therefore also carries the property EXCLUSION_PROPERTY holding
// this process's id; a capturer honours an entry only while the window still carries it, and
// drops entries that no longer do.
#pragma once

#include <X11/Xlib.h>

#include <set>
#include <vector>

namespace qex::x11 {

inline constexpr const char* EXCLUSION_PROPERTY = "_QEX_CAPTURE_EXCLUDED";

void add_capture_exclusion(Window window);
void remove_capture_exclusion(Window window);
std::vector<Window> capture_exclusions();

// True when `window` carries EXCLUSION_PROPERTY with this process's id.
bool carries_exclusion_mark(Display* display, Window window);

// The children of the root that hold a registered window still carrying the mark; entries
// whose window lost it (or is gone) are dropped from the list on the way.
std::set<Window> excluded_top_levels(Display* display);

}  // namespace qex::x11
