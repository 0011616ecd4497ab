// SPDX-License-Identifier: GPL-3.0-or-later
// System-wide hotkeys: a key combination pressed anywhere on the desktop, whichever window has
// the keyboard focus, runs an action.
//
// Thread contract: the constructor, add and the destructor run on one thread; the actions run
// on the facility's own thread ("Hotkeys"), one at a time, never while add holds its lock.
// Registrations last until the object is destroyed. The destructor waits a bounded time for
// the thread (an action that does not return, or a display server that no longer answers,
// cannot hold it up for longer) and otherwise leaves the thread to end on its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/stage_thread.hpp"

namespace qex {

// There is no desktop to take hotkeys from (no display).
class HotkeysNotPresent : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The desktop refused a registration (another program holds the combination).
class HotkeyRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class GlobalHotkeys {
public:
    static constexpr std::chrono::milliseconds STOP_WAIT{2000};

    // Connects to the desktop and starts the facility's thread. Throws HotkeysNotPresent.
    GlobalHotkeys();
    ~GlobalHotkeys();
    GlobalHotkeys(const GlobalHotkeys&) = delete;
    GlobalHotkeys& operator=(const GlobalHotkeys&) = delete;

    // Registers `combination`, modifier names and one key joined by "+" ("ctrl+shift+g";
    // modifiers ctrl, shift, alt, super), whatever the state of Caps Lock and Num Lock.
    // Throws HotkeyRefused, or std::invalid_argument for a combination that names no key.
    void add(const std::string& combination, std::function<void()> action);

private:
    struct Impl;
    std::shared_ptr<Impl> _impl;  // shared with the facility's thread
    std::unique_ptr<StageThread> _thread;
};

}  // namespace qex
