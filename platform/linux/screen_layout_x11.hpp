// SPDX-License-Identifier: GPL-3.0-or-later
// The RandR reading behind screen_layout.hpp, for the X11 facilities that hold a connection of
// their own. Internal to platform/linux/.
#pragma once

#include <X11/Xlib.h>

#include "platform/screen_layout.hpp"

namespace qex::x11 {

// The screen's size and its monitors now. Without RandR 1.5 monitors, each active output is a
// monitor; without RandR at all there are none.
ScreenLayout read_screen_layout(Display* display);

// True when the server is XWayland (a Wayland compositor's X server): it says so with an
// extension of its own from version 23 on, and by its monitors' names ("XWAYLAND0") before.
bool is_xwayland(Display* display);

}  // namespace qex::x11
