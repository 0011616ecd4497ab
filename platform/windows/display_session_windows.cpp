// SPDX-License-Identifier: GPL-3.0-or-later
// A Windows process always has a desktop; it is unusable in a session without an interactive
// desktop (a service) or while the input desktop is not ours (the secure desktop, a locked
// session), which shows as a screen of no size.

#include "platform/display_session.hpp"

#include <windows.h>

#include <shellscalingapi.h>

namespace qex {

bool desktop_display_available() {
    return GetDesktopWindow() != nullptr && GetSystemMetrics(SM_CXVIRTUALSCREEN) > 0;
}

bool declare_system_dpi_awareness() { return SUCCEEDED(SetProcessDpiAwareness(PROCESS_SYSTEM_DPI_AWARE)); }

bool desktop_display_lost() { return GetSystemMetrics(SM_CXVIRTUALSCREEN) <= 0; }

// Windows has one kind of desktop: neither Wayland nor X11.
DesktopSession detect_desktop_session(bool force_x11) {
    DesktopSession session;
    session.x11_forced = force_x11;
    session.native = true;
    return session;
}

}  // namespace qex
