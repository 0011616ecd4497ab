// SPDX-License-Identifier: GPL-3.0-or-later
// Hotkey combinations as written in the settings, read and written again as a desktop's shortcut
// trigger (what qex asks the desktop's GlobalShortcuts portal to bind).
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/hotkey_combination.hpp"

namespace qex {
namespace {

struct TriggerCase {
    const char* combination;
    const char* trigger;
};

TEST(HotkeyCombination, WrittenAsADesktopShortcutTrigger) {
    const TriggerCase cases[] = {
        {"ctrl+shift+g", "CTRL+SHIFT+g"},
        {"Ctrl+Shift+G", "CTRL+SHIFT+g"},  // a single-character key in lower case
        {"shift+ctrl+s", "CTRL+SHIFT+s"},  // modifiers in the format's order
        {"alt+F10", "ALT+F10"},            // a named key as written
        {"win+q", "LOGO+q"},
        {"super+control+alt+shift+Home", "CTRL+SHIFT+ALT+LOGO+Home"},
        {"F11", "F11"},
        {"ctrl+shift", ""},  // no key: nothing to bind
    };
    for (const TriggerCase& c : cases)
        EXPECT_EQ(shortcut_trigger(parse_hotkey_combination(c.combination)), c.trigger) << c.combination;
}

TEST(HotkeyCombination, TwoKeysAreRefused) {
    EXPECT_THROW(parse_hotkey_combination("ctrl+a+b"), std::invalid_argument);
}

}  // namespace
}  // namespace qex
