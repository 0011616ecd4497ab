// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/session_plan.hpp"

namespace qex {

namespace {

// Turns the desktop session found at start and the capture way asked for into a plan: a few flags
// and one printable line. plan_session settles the capture flag before it picks a line, because
// the wording of the capture part depends on it. The helpers fill in the display names, including
// the case of no X display. The presenter path is then taken from the finished plan.
std::string named(const std::string& display) { return display.empty() ? std::string("none") : display; }

std::string xwayland_capture(const DesktopSession& s) {
    if (s.x11_display.empty()) return "no capture (DISPLAY names no XWayland server)";
    return "capture of XWayland windows on " + s.x11_display + " through Composite";
}

}  // namespace

SessionPlan plan_session(const DesktopSession& s, CaptureWay capture) {
    SessionPlan plan;
    plan.wayland_session = s.wayland || (s.x11_forced && !s.wayland_display.empty());
    // Automatic takes the portal only on Wayland with no X display name; with ":0" present it
    // stays on Composite. An explicit x11 never sets this flag, so without an X display the
    // Wayland lines report no capture.
    plan.portal_capture = capture == CaptureWay::portal ||
                          (capture == CaptureWay::automatic && s.wayland && s.x11_display.empty());
    const std::string portal = "capture through the ScreenCast portal (PipeWire)";
    auto wayland_capture = [&] { return plan.portal_capture ? portal : xwayland_capture(s); };
    const std::string x11_capture = plan.portal_capture ? portal : "capture through Composite";
    // The order of the tests matters: the layer-shell case must come before the plain Wayland one,
    // which would match it too.
    if (s.native) {
        // One kind of desktop, one way to show and capture: nothing to say.
    } else if (s.wayland && s.layer_shell) {
        plan.layer_shell_overlay = true;
        plan.line = "  [Session] Wayland (" + s.wayland_display + "): overlay as a layer-shell surface, " +
                    wayland_capture();
    } else if (s.wayland) {
        plan.line = "  [Session] Wayland (" + s.wayland_display +
                    ") without layer-shell: overlay as an XWayland window (the compositor may keep it below "
                    "native windows), " + wayland_capture();
    } else if (s.x11_forced && !s.wayland_display.empty()) {
        plan.line = "  [Session] X11 forced by --x11 (" + named(s.x11_display) + ", under Wayland " +
                    s.wayland_display + "): overlay as an XWayland window, " + wayland_capture();
    } else if (!s.wayland_problem.empty()) {
        plan.line = "  [Session] X11 (" + named(s.x11_display) + "): " + s.wayland_problem +
                    "; overlay as an X11 window, " + x11_capture;
    } else {
        plan.line = "  [Session] X11 (" + named(s.x11_display) + "): overlay as an X11 window, " + x11_capture;
    }
    return plan;
}

PresentPath overlay_present_path(const SessionPlan& plan, PresentPath asked) {
    return plan.layer_shell_overlay && asked == PresentPath::automatic ? PresentPath::layer_shell : asked;
}

}  // namespace qex
