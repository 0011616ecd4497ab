// SPDX-License-Identifier: GPL-3.0-or-later
// Windows has no desktop that binds shortcuts for programs: the global hotkeys (RegisterHotKey)
// are the way there.

#include "platform/desktop_shortcuts.hpp"

namespace qex {

struct DesktopShortcuts::Impl {};

DesktopShortcuts::DesktopShortcuts(std::vector<Shortcut>) {
    throw HotkeysNotPresent("the desktop binds no shortcuts for programs here");
}

DesktopShortcuts::~DesktopShortcuts() = default;

}  // namespace qex
