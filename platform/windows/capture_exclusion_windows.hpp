// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Our own windows that Windows would not leave out of screen capture (SetWindowDisplayAffinity
// refused, as on systems before Windows 10 2004 or under Wine). The window styler adds to the
// list; the desktop capturer refuses to deliver a picture while one of them is on screen, since
// that picture would hold our own output and feed it back to us.

#include <windows.h>

#include <vector>

namespace qex::win32 {

void add_unexcluded_window(HWND window);
// The listed windows still visible; those gone are dropped on the way.
std::vector<HWND> visible_unexcluded_windows();

}  // namespace qex::win32
