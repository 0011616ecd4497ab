// SPDX-License-Identifier: GPL-3.0-or-later
// Shortcuts that the desktop itself binds and reports (the GlobalShortcuts portal of Wayland
// desktops): we name each shortcut with a description and the trigger we would like; the desktop
// chooses (or lets the user choose) the trigger, and tells us when it is pressed, whichever
// window has the keyboard.
//
// Thread contract: the constructor and the destructor run on one thread; the actions run on the
// facility's own thread ("Hotkeys"), one at a time. The bindings last until the object is
// destroyed (the desktop's session for them is closed then). The destructor waits a bounded time
// for the thread and otherwise leaves it to end on its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/global_hotkeys.hpp"

namespace qex {

class DesktopShortcuts {
public:
    struct Shortcut {
        std::string id;                 // ours, stable from run to run ("toggle")
        std::string description;        // what the desktop shows the user
        std::string preferred_trigger;  // as shortcut_trigger() writes it; may be empty
        std::function<void()> action;
    };

    // Binds `shortcuts` through the desktop and starts the facility's thread. Throws
    // HotkeysNotPresent when the desktop offers no such portal (or there is no session bus to
    // reach it), HotkeyRefused when the desktop (or the user) refuses the bindings.
    explicit DesktopShortcuts(std::vector<Shortcut> shortcuts);
    ~DesktopShortcuts();
    DesktopShortcuts(const DesktopShortcuts&) = delete;
    DesktopShortcuts& operator=(const DesktopShortcuts&) = delete;

    // What the desktop bound, in the order asked: "Ctrl+Shift+G=toggle, ..." with the desktop's
    // own description of each trigger ("unassigned" where it bound none).
    const std::string& bound() const { return _bound; }

private:
    struct Impl;
    std::shared_ptr<Impl> _impl;  // shared with the facility's thread
    std::unique_ptr<StageThread> _thread;
    std::string _bound;
};

}  // namespace qex
