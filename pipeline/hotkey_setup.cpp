// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/hotkey_setup.hpp"

#include <iostream>

#include "pipeline/pipeline_driver.hpp"
#include "platform/hotkey_combination.hpp"

namespace qex {

// Binds the same three actions to key combinations by two routes: setup_hotkeys registers them
// with the hotkey facility, setup_desktop_shortcuts has the desktop bind them. Either way the
// callbacks hold the pipeline by reference and live in the object put into the caller's pointer,
// so the pipeline must outlive that object. Quitting just clears pipeline.running.
void setup_hotkeys(QEXv4Pipeline& pipeline, std::unique_ptr<GlobalHotkeys>& hotkeys,
                   const HotkeyCombinations& combinations) {
    // Stored in the caller's pointer before the first add, so when a later add throws, the
    // facility survives with what it has already registered.
    hotkeys = std::make_unique<GlobalHotkeys>();
    hotkeys->add(combinations.toggle, [&pipeline] { pipeline.toggle(); });
    hotkeys->add(combinations.stats, [&pipeline] { pipeline.print_live_stats(); });
    hotkeys->add(combinations.quit, [&pipeline] { pipeline.running = false; });
    // The defaults serve as the yardstick for the message. The comparison is textual:
    // "Ctrl+Shift+G" differs from "ctrl+shift+g", so all three are then printed as given.
    const HotkeyCombinations standard;
    if (combinations.toggle == standard.toggle && combinations.stats == standard.stats &&
        combinations.quit == standard.quit)
        std::cout << "  [Hotkeys] Ctrl+Shift+G=toggle, S=stats, Q=quit" << std::endl;
    else
        std::cout << "  [Hotkeys] " << combinations.toggle << "=toggle, " << combinations.stats << "=stats, "
                  << combinations.quit << "=quit" << std::endl;
}

void setup_desktop_shortcuts(QEXv4Pipeline& pipeline, std::unique_ptr<DesktopShortcuts>& shortcuts,
                             const HotkeyCombinations& combinations) {
    auto trigger = [](const std::string& combination) {
        return shortcut_trigger(parse_hotkey_combination(combination));
    };
    shortcuts = std::make_unique<DesktopShortcuts>(std::vector<DesktopShortcuts::Shortcut>{
        {"toggle", "Pause or resume generated frames", trigger(combinations.toggle), [&pipeline] { pipeline.toggle(); }},
        {"stats", "Print the live figures", trigger(combinations.stats), [&pipeline] { pipeline.print_live_stats(); }},
        {"quit", "End the run", trigger(combinations.quit), [&pipeline] { pipeline.running = false; }},
    });
    std::cout << "  [Hotkeys] Desktop shortcuts through the GlobalShortcuts portal: " << shortcuts->bound() << std::endl;
}

}  // namespace qex
