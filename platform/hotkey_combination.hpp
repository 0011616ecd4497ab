// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A hotkey combination as written ("ctrl+shift+g"): modifier names and one key joined by "+",
// read the same way by every platform's GlobalHotkeys.

#include <string>

namespace qex {

struct HotkeyCombination {
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool super = false;  // also written "win"
    // The key's name: a single character in lower case, a longer name (F9, Home) as written;
    // empty when the combination names no key.
    std::string key;
};

// Throws std::invalid_argument when the combination names more than one key.
HotkeyCombination parse_hotkey_combination(const std::string& combination);

// The combination as desktops write shortcut triggers (the freedesktop shortcuts format, which
// the GlobalShortcuts portal takes): modifiers CTRL, SHIFT, ALT and LOGO in that order, then the
// key, joined by "+" ("CTRL+SHIFT+g"). Empty when it names no key.
std::string shortcut_trigger(const HotkeyCombination& combination);

}  // namespace qex
