// SPDX-License-Identifier: GPL-3.0-or-later
// How the pipeline shows and captures on each kind of desktop, and the line that says so.
#include <gtest/gtest.h>

#include "pipeline/session_plan.hpp"

namespace qex {
namespace {

// An empty x11 text describes a Wayland desktop on which no XWayland runs, which leaves Composite
// no display to capture from.
DesktopSession wayland_session(bool layer_shell, const std::string& x11 = ":0") {
    DesktopSession s;
    s.wayland = true;
    s.wayland_display = "wayland-1";
    s.x11_display = x11;
    s.layer_shell = layer_shell;
    return s;
}

// One desktop and the plan expected for it. The line is compared as a whole, so any change of
// wording in plan_session must be made here too.
struct PlanCase {
    const char* name;
    DesktopSession session;
    bool layer_shell_overlay;
    const char* line;
};

// GoogleTest finds this overload through the argument's namespace, so it must stay beside
// PlanCase. Failures then show the case name instead of the raw bytes of the struct.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class SessionPlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(SessionPlanTest, ChoosesTheOverlayAndSaysSoInOneLine) {
    const PlanCase& c = GetParam();
    const SessionPlan plan = plan_session(c.session);
    EXPECT_EQ(plan.layer_shell_overlay, c.layer_shell_overlay);
    EXPECT_EQ(plan.line, c.line);
    EXPECT_EQ(plan.line.find('\n'), std::string::npos);
}

// Sets only the X11 display. The other helpers and cases use different display numbers, so a line
// that names the wrong display is noticed.
DesktopSession x11_session() {
    DesktopSession s;
    s.x11_display = ":3";
    return s;
}

// Both displays are named, as in a Wayland session, but x11_forced is set and the wayland flag is
// not. The plan must then use an XWayland window while its line still mentions the Wayland
// display.
DesktopSession forced_x11() {
    DesktopSession s;
    s.x11_forced = true;
    s.wayland_display = "wayland-1";
    s.x11_display = ":0";
    return s;
}

// A native desktop has neither an X11 nor a Wayland display to report, and the plan's line is
// expected to be empty.
DesktopSession windows_desktop() {
    DesktopSession s;
    s.native = true;
    return s;
}

// A Wayland display is named but could not be reached, so the plan falls back to X11 on :3. The
// text in wayland_problem must appear in the line as the reason.
DesktopSession silent_wayland() {
    DesktopSession s = x11_session();
    s.wayland_display = "wayland-9";
    s.wayland_problem = "cannot connect to the Wayland display wayland-9 (No such file or directory)";
    return s;
}

// The closing lambda turns each case name into a part of the test name, so names must be unique
// and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Desktops, SessionPlanTest,
    ::testing::Values(
        PlanCase{"X11", x11_session(), false, "  [Session] X11 (:3): overlay as an X11 window, capture through Composite"},
        PlanCase{"WaylandWithLayerShell", wayland_session(true), true,
                 "  [Session] Wayland (wayland-1): overlay as a layer-shell surface, capture of XWayland windows on :0 "
                 "through Composite"},
        PlanCase{"WaylandWithoutLayerShell", wayland_session(false), false,
                 "  [Session] Wayland (wayland-1) without layer-shell: overlay as an XWayland window (the compositor "
                 "may keep it below native windows), capture of XWayland windows on :0 through Composite"},
        PlanCase{"WaylandWithoutXWayland", wayland_session(true, ""), true,
                 "  [Session] Wayland (wayland-1): overlay as a layer-shell surface, capture through the ScreenCast "
                 "portal (PipeWire)"},
        PlanCase{"X11ForcedUnderWayland", forced_x11(), false,
                 "  [Session] X11 forced by --x11 (:0, under Wayland wayland-1): overlay as an XWayland window, "
                 "capture of XWayland windows on :0 through Composite"},
        PlanCase{"PlatformsOwnDesktop", windows_desktop(), false, ""},
        PlanCase{"WaylandDisplayNotAnswering", silent_wayland(), false,
                 "  [Session] X11 (:3): cannot connect to the Wayland display wayland-9 (No such file or directory); "
                 "overlay as an X11 window, capture through Composite"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionPlan, ThePortalCapturesWhereAskedForOrWhereNoXWaylandRuns) {
    // An explicit request wins: portal is used even on X11, and x11 keeps the portal off even
    // without an X11 display. With automatic, the portal is chosen for the Wayland session whose
    // X11 display is empty.
    const struct {
        DesktopSession session;
        CaptureWay asked;
        bool portal;
    } cases[] = {
        {wayland_session(true), CaptureWay::automatic, false},  // XWayland games: Composite
        {wayland_session(true, ""), CaptureWay::automatic, true},
        {wayland_session(true, ""), CaptureWay::x11, false},
        {wayland_session(false), CaptureWay::portal, true},
        {x11_session(), CaptureWay::automatic, false},
        {x11_session(), CaptureWay::portal, true},
    };
    for (const auto& c : cases) {
        const SessionPlan plan = plan_session(c.session, c.asked);
        EXPECT_EQ(plan.portal_capture, c.portal) << plan.line;
        // The line must name the portal exactly when the flag is set, so what the user reads
        // cannot differ from what is done.
        EXPECT_EQ(plan.line.find("ScreenCast portal") != std::string::npos, c.portal) << plan.line;
    }
}

// Only automatic is replaced, and only if the plan has a layer-shell overlay. An explicit opengl
// or shared_memory comes back unchanged, and without layer-shell automatic stays automatic.
TEST(SessionPlan, TheLayerShellOverlayIsTakenOnlyWhereNoOtherWayWasAskedFor) {
    const SessionPlan wayland = plan_session(wayland_session(true));
    const SessionPlan gnome = plan_session(wayland_session(false));
    EXPECT_EQ(overlay_present_path(wayland, PresentPath::automatic), PresentPath::layer_shell);
    EXPECT_EQ(overlay_present_path(wayland, PresentPath::opengl), PresentPath::opengl);
    EXPECT_EQ(overlay_present_path(wayland, PresentPath::shared_memory), PresentPath::shared_memory);
    EXPECT_EQ(overlay_present_path(gnome, PresentPath::automatic), PresentPath::automatic);
}

}  // namespace
}  // namespace qex
