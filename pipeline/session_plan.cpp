// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/session_plan.hpp"

namespace qex {

namespace {

std::string named(const std::string& display) { return display.empty() ? std::string("none") : display; }

std::string xwayland_capture(const DesktopSession& s) {
    if (s.x11_display.empty()) return "no capture (DISPLAY names no XWayland server)";
    return "capture of XWayland windows on " + s.x11_display + " through Composite";
}

}  // namespace

SessionPlan plan_session(const DesktopSession& s) {
    SessionPlan plan;
    if (s.wayland && s.layer_shell) {
        plan.layer_shell_overlay = true;
        plan.line = "  [Session] Wayland (" + s.wayland_display + "): overlay as a layer-shell surface, " +
                    xwayland_capture(s);
    } else if (s.wayland) {
        plan.line = "  [Session] Wayland (" + s.wayland_display +
                    ") without layer-shell: overlay as an XWayland window (the compositor may keep it below "
                    "native windows), " + xwayland_capture(s);
    } else if (s.x11_forced && !s.wayland_display.empty()) {
        plan.line = "  [Session] X11 forced by --x11 (" + named(s.x11_display) + ", under Wayland " +
                    s.wayland_display + "): overlay as an XWayland window, " + xwayland_capture(s);
    } else if (!s.wayland_problem.empty()) {
        plan.line = "  [Session] X11 (" + named(s.x11_display) + "): " + s.wayland_problem +
                    "; overlay as an X11 window, capture through Composite";
    } else {
        plan.line = "  [Session] X11 (" + named(s.x11_display) + "): overlay as an X11 window, capture through Composite";
    }
    return plan;
}

PresentPath overlay_present_path(const SessionPlan& plan, PresentPath asked) {
    return plan.layer_shell_overlay && asked == PresentPath::automatic ? PresentPath::layer_shell : asked;
}

}  // namespace qex
