// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/hotkey_setup.hpp"

#include <iostream>

#include "pipeline/pipeline_driver.hpp"

namespace qex {

void setup_hotkeys(QEXv4Pipeline& pipeline, std::unique_ptr<GlobalHotkeys>& hotkeys,
                   const HotkeyCombinations& combinations) {
    hotkeys = std::make_unique<GlobalHotkeys>();
    hotkeys->add(combinations.toggle, [&pipeline] { pipeline.toggle(); });
    hotkeys->add(combinations.stats, [&pipeline] { pipeline.print_live_stats(); });
    hotkeys->add(combinations.quit, [&pipeline] { pipeline.running = false; });
    const HotkeyCombinations standard;
    if (combinations.toggle == standard.toggle && combinations.stats == standard.stats &&
        combinations.quit == standard.quit)
        std::cout << "  [Hotkeys] Ctrl+Shift+G=toggle, S=stats, Q=quit" << std::endl;
    else
        std::cout << "  [Hotkeys] " << combinations.toggle << "=toggle, " << combinations.stats << "=stats, "
                  << combinations.quit << "=quit" << std::endl;
}

}  // namespace qex
