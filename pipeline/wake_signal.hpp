// SPDX-License-Identifier: GPL-3.0-or-later
// WakeSignal: lets a thread sleep until another thread has something for it, or a deadline.
// Producers call notify after they published (never while holding a lock of their own that a
// waiter might take); a waiter remembers the sequence number it has seen and waits for a newer
// one. No wake-up is lost: a notify between reading the sequence and waiting ends the wait at
// once.
//
// Thread contract: any thread may notify and wait; one mutex guards the sequence.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qex {

class WakeSignal {
public:
    void notify() {
        {
            std::lock_guard lock(_lock);
            ++_sequence;
        }
        _changed.notify_all();
    }

    // The number of notifications so far.
    uint64_t sequence() const {
        std::lock_guard lock(_lock);
        return _sequence;
    }

    // Waits until the sequence differs from `seen` or `seconds` have passed (none for zero or
    // less); returns the sequence then.
    uint64_t wait(uint64_t seen, double seconds) const {
        std::unique_lock lock(_lock);
        if (seconds > 0.0)
            _changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return _sequence != seen; });
        return _sequence;
    }

private:
    mutable std::mutex _lock;
    mutable std::condition_variable _changed;
    uint64_t _sequence = 0;
};

}  // namespace qex
