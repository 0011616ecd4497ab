// SPDX-License-Identifier: GPL-3.0-or-later
// Which desktop runs here: a Wayland compositor named by WAYLAND_DISPLAY (asked once for its
// globals) or the X server named by DISPLAY.

#include "platform/display_session.hpp"

#include <cstdlib>

#include "platform/linux/wayland_support.hpp"

namespace qex {

DesktopSession detect_desktop_session(bool force_x11) {
    DesktopSession session;
    session.x11_forced = force_x11;
    session.wayland_display = wayland::display_name();
    if (const char* x = std::getenv("DISPLAY")) session.x11_display = x;
    if (session.wayland_display.empty() || force_x11) return session;
    wayland::Connection connection;
    if (!connection.valid()) {
        session.wayland_problem = connection.failure();
        return session;
    }
    session.wayland = true;
    session.layer_shell = connection.layer_shell() != nullptr;
    return session;
}

}  // namespace qex
