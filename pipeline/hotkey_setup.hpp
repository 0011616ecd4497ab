// SPDX-License-Identifier: GPL-3.0-or-later
// The real-time pipeline's global hotkeys: Ctrl+Shift+G pauses or resumes generated frames,
// Ctrl+Shift+S prints the live figures, Ctrl+Shift+Q ends the display loop.
#pragma once

#include <memory>
#include <string>

#include "platform/desktop_shortcuts.hpp"
#include "platform/global_hotkeys.hpp"

namespace qex {

class QEXv4Pipeline;

// The three combinations, as the hotkey facility writes them ("ctrl+shift+g").
struct HotkeyCombinations {
    std::string toggle = "ctrl+shift+g";
    std::string stats = "ctrl+shift+s";
    std::string quit = "ctrl+shift+q";
};

// Starts the hotkey facility into `hotkeys` (which must outlive the run), registers the three
// combinations in that order and prints the registration line. Throws HotkeysNotPresent when
// there is no facility and HotkeyRefused when a registration is refused; combinations
// registered before a refusal stay registered.
void setup_hotkeys(QEXv4Pipeline& pipeline, std::unique_ptr<GlobalHotkeys>& hotkeys,
                   const HotkeyCombinations& combinations = {});

// Has the desktop bind the three actions (toggle, stats, quit) as its own shortcuts, with the
// combinations as preferred triggers, into `shortcuts` (which must outlive the run), and prints
// the line of what it bound. Throws HotkeysNotPresent when the desktop binds no shortcuts for
// programs and HotkeyRefused when it refuses these.
void setup_desktop_shortcuts(QEXv4Pipeline& pipeline, std::unique_ptr<DesktopShortcuts>& shortcuts,
                             const HotkeyCombinations& combinations = {});

}  // namespace qex
