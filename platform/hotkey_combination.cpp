// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/hotkey_combination.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

namespace qex {

// Turns a written combination into modifier flags plus a key, and such a record back into a
// desktop trigger. Modifier names match in any case, so "Win+F9" sets super and key "F9", which
// comes back as "LOGO+F9".
HotkeyCombination parse_hotkey_combination(const std::string& combination) {
    HotkeyCombination parsed;
    std::stringstream parts(combination);
    for (std::string part; std::getline(parts, part, '+');) {
        std::string name = part;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        // Checked before the part is interpreted, so anything after the key throws, a modifier
        // included: the key has to come last.
        if (!parsed.key.empty()) throw std::invalid_argument("hotkey \"" + combination + "\": more than one key");
        if (name == "ctrl" || name == "control") parsed.ctrl = true;
        else if (name == "shift") parsed.shift = true;
        else if (name == "alt") parsed.alt = true;
        else if (name == "super" || name == "win") parsed.super = true;
        else parsed.key = part.size() == 1 ? name : part;
    }
    return parsed;
}

std::string shortcut_trigger(const HotkeyCombination& combination) {
    if (combination.key.empty()) return {};
    std::string trigger;
    if (combination.ctrl) trigger += "CTRL+";
    if (combination.shift) trigger += "SHIFT+";
    if (combination.alt) trigger += "ALT+";
    if (combination.super) trigger += "LOGO+";
    return trigger + combination.key;
}

}  // namespace qex
