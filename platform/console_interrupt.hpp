// SPDX-License-Identifier: GPL-3.0-or-later
// Catching the console interrupt (Ctrl+C) for a stretch of the program, so that a loop can end
// in an orderly way instead of the process being killed. A request to end from outside (SIGTERM,
// as `kill` and a shutdown send it) and the end of the terminal session (SIGHUP, a logout) are
// taken the same way: the run ends with its report.
//
// While a ConsoleInterruptScope lives, an interrupt only sets a flag that any thread may read;
// when the scope ends the previous behaviour (normally: end the process) is restored. Scopes
// nest: an inner scope (the display loop's inside the whole run's) shares the outer one's flag,
// and only the outermost one installs and restores the handler.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace qex {

class ConsoleInterruptScope {
public:
    ConsoleInterruptScope();
    ~ConsoleInterruptScope();
    ConsoleInterruptScope(const ConsoleInterruptScope&) = delete;
    ConsoleInterruptScope& operator=(const ConsoleInterruptScope&) = delete;

    // True once an interrupt has arrived during this scope.
    bool interrupted() const;
};

// True once an interrupt has arrived during the scope that lives now (false without one).
bool console_interrupted();

// While it lives, an interrupt (seen within CHECK_SECONDS) calls `cancel` once, on a thread of
// its own: for a step that cannot look at the flag itself (a model's run, a wait).
class InterruptWatcher {
public:
    static constexpr double CHECK_SECONDS = 0.05;
    explicit InterruptWatcher(std::function<void()> cancel);
    ~InterruptWatcher();
    InterruptWatcher(const InterruptWatcher&) = delete;
    InterruptWatcher& operator=(const InterruptWatcher&) = delete;

private:
    std::function<void()> _cancel;
    std::mutex _lock;
    std::condition_variable _wake;
    bool _done = false;
    std::thread _thread;
};

}  // namespace qex
