// SPDX-License-Identifier: GPL-3.0-or-later
// Desktop shortcuts through the real xdg-desktop-portal on the test's own Wayland desktop: with
// the tests' GlobalShortcuts backend behind it, and without one (Debian's wlroots backend has
// none).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/desktop_shortcuts.hpp"
#include "tests/support/desktop_services.hpp"

namespace qex::test {
namespace {

template <class Check>
bool eventually(double seconds, Check check) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!check()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

TEST(DesktopShortcutsPortal, PressesRunTheirActionsUntilTheObjectGoes) {
    WaylandDesktop desktop;
    DesktopServices services(desktop, PortalBackend::debian, true);
    ASSERT_TRUE(services.portal_ready()) << "the desktop portal did not start";
    services.use();
    std::atomic<int> toggles{0}, quits{0};
    {
        DesktopShortcuts shortcuts({{"toggle", "Toggle", "CTRL+SHIFT+g", [&] { ++toggles; }},
                                    {"quit", "Quit", "", [&] { ++quits; }}});
        // The backend binds each at its preferred trigger, and one without any to nothing.
        EXPECT_EQ(shortcuts.bound(), "CTRL+SHIFT+g=toggle, unassigned=quit");
        EXPECT_EQ(services.press_shortcut("toggle"), 1);
        EXPECT_TRUE(eventually(30.0, [&] { return toggles == 1; })) << services.bus_log();
        EXPECT_EQ(services.press_shortcut("toggle"), 1);
        EXPECT_TRUE(eventually(30.0, [&] { return toggles == 2; })) << services.bus_log();
        EXPECT_EQ(services.press_shortcut("stats"), 0) << "a shortcut that was never bound";
        EXPECT_EQ(services.press_shortcut("quit"), 1);
        EXPECT_TRUE(eventually(30.0, [&] { return quits == 1; })) << services.bus_log();
        EXPECT_EQ(toggles, 2);
    }
    // The desktop's session for them is closed with the object.
    EXPECT_TRUE(eventually(30.0, [&] { return services.bus_log().find("closed ") != std::string::npos; }))
        << services.bus_log();
    EXPECT_EQ(services.bus_log().find("CRITICAL"), std::string::npos) << services.bus_log();
}

TEST(DesktopShortcutsPortal, ADesktopWithoutThemSaysSo) {
    WaylandDesktop desktop;
    DesktopServices services(desktop);
    ASSERT_TRUE(services.portal_ready()) << "the desktop portal did not start";
    services.use();
    try {
        DesktopShortcuts shortcuts({{"toggle", "Toggle", "CTRL+SHIFT+g", [] {}}});
        ADD_FAILURE() << "bound without a GlobalShortcuts portal: " << shortcuts.bound();
    } catch (const HotkeysNotPresent& e) {
        EXPECT_EQ(std::string(e.what()).rfind("the desktop portal offers no GlobalShortcuts (", 0), 0u) << e.what();
    }
}

}  // namespace
}  // namespace qex::test
