// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/display_session.hpp"

#include <cstdlib>

#include "platform/linux/wayland_support.hpp"
#include "platform/linux/x11_support.hpp"

namespace qex {

bool desktop_display_available() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland && *wayland) return true;
    x11::DisplayConnection connection;
    return connection.valid();
}

bool declare_system_dpi_awareness() { return false; }

bool desktop_display_lost() { return x11::connection_lost() || wayland::connection_lost(); }

}  // namespace qex
