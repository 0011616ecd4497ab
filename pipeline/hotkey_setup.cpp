#include "pipeline/hotkey_setup.hpp"

#include <iostream>

#include "pipeline/pipeline_driver.hpp"

namespace qex {

void setup_hotkeys(QEXv4Pipeline& pipeline, std::unique_ptr<GlobalHotkeys>& hotkeys) {
    hotkeys = std::make_unique<GlobalHotkeys>();
    hotkeys->add("ctrl+shift+g", [&pipeline] { pipeline.toggle(); });
    hotkeys->add("ctrl+shift+s", [&pipeline] { pipeline.print_live_stats(); });
    hotkeys->add("ctrl+shift+q", [&pipeline] { pipeline.running = false; });
    std::cout << "  [Hotkeys] Ctrl+Shift+G=toggle, S=stats, Q=quit" << std::endl;
}

}  // namespace qex
