// SPDX-License-Identifier: GPL-3.0-or-later
// The open top-level windows of the desktop, for choosing the game to work on: each with its
// title, application class and size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qex {

struct TopLevelWindow {
    uint64_t id = 0;        // the window system's identifier of the client window
    std::string title;      // may be empty
    std::string app_class;  // the application class (X11: WM_CLASS's class part); may be empty
    int width = 0;
    int height = 0;
};

// The mapped top-level windows, front-most first: the window manager's client list when one
// runs, otherwise the mapped children of the root (override-redirect windows such as menus
// left out). Empty when there is no display. Opens and closes a connection of its own.
std::vector<TopLevelWindow> list_top_level_windows();

}  // namespace qex
