// SPDX-License-Identifier: GPL-3.0-or-later
// A one-shot completion signal between a thread and the thread that waits for it: the waiter
// sleeps on it (no polling) for at most the stated time. (Thread lifetimes with a bounded join
// are StageThread's, platform/stage_thread.hpp.)
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qex {

class CompletionSignal {
public:
    // Back to not done, before the worker is started again.
    void reset() {
        std::lock_guard lock(_lock);
        _done = false;
    }

    void set() {
        {
            std::lock_guard lock(_lock);
            _done = true;
        }
        _changed.notify_all();
    }

    bool is_set() const {
        std::lock_guard lock(_lock);
        return _done;
    }

    // True as soon as the signal is set, false when `seconds` passed without it.
    bool wait_for(double seconds) const {
        std::unique_lock lock(_lock);
        return _changed.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return _done; });
    }

private:
    mutable std::mutex _lock;
    mutable std::condition_variable _changed;
    bool _done = false;
};

}  // namespace qex
