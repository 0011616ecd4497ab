// SPDX-License-Identifier: GPL-3.0-or-later
// A one-shot completion signal between a worker thread and the thread that waits for it, and the
// bounded join built on it. The worker sets the signal as its very last step; the waiter sleeps
// on it (no polling) for at most the stated time, then joins the thread, or lets it go when it is
// still busy: such a thread holds handles of its own to everything it uses, the signal included.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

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

// Waits up to `seconds` for `done`, then joins `thread`, or detaches it when it is still busy.
// Returns whether the thread was joined (true also when there was no thread to wait for).
inline bool join_within(std::thread& thread, const CompletionSignal& done, double seconds) {
    if (!thread.joinable()) return true;
    if (done.wait_for(seconds)) {
        thread.join();
        return true;
    }
    thread.detach();
    return false;
}

}  // namespace qex
