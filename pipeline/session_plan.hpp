// SPDX-License-Identifier: GPL-3.0-or-later
// Which way the real-time pipeline shows and captures on the desktop found at start, and the
// one line that tells the user.
//  - X11 (or X11 forced): the overlay is an X11 window, capture composes the X11 windows.
//  - Wayland with layer-shell: the overlay is a layer-shell surface of the compositor's; games
//    under XWayland are captured from their X11 windows, where our overlay never appears.
//  - Wayland without layer-shell (GNOME): the overlay is an XWayland window, the best there is
//    without the protocol, which the compositor may keep below native windows.
//  - Capture through the desktop portal's ScreenCast (PipeWire) when asked for, and on a
//    Wayland desktop without XWayland; it sees native Wayland games too.
#pragma once

#include <string>

#include "platform/display_session.hpp"
#include "platform/presenter.hpp"

namespace qex {

enum class CaptureWay { automatic, x11, portal };

struct SessionPlan {
    bool layer_shell_overlay = false;  // the overlay is a layer-shell surface
    bool portal_capture = false;       // capture through the ScreenCast portal
    bool wayland_session = false;      // a Wayland compositor runs the desktop (X11 forced or not)
    std::string line;                  // "  [Session] ...", printed once at start; empty on the
                                       // platform's own desktop (Windows), where there is no choice
};

SessionPlan plan_session(const DesktopSession& session, CaptureWay capture = CaptureWay::automatic);

// The presenter path for the overlay: the layer-shell surface where the plan says so and the
// command line asked for nothing else (`asked` automatic), else `asked`.
PresentPath overlay_present_path(const SessionPlan& plan, PresentPath asked);

}  // namespace qex
