// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Ending a facility's thread within a bounded time, as every platform's facilities do: wait at
// most `wait` for the thread to say it has finished (under `mutex`, signalled on `changed`),
// then join it; a thread that does not come back in time (an action that hangs, a display
// server that no longer answers) is detached and keeps its own share of what it uses.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qex {

inline void join_within(std::thread& thread, std::mutex& mutex, std::condition_variable& changed,
                        const bool& finished, std::chrono::milliseconds wait) {
    if (!thread.joinable()) return;
    bool done = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        done = changed.wait_for(lock, wait, [&] { return finished; });
    }
    if (done) thread.join();
    else thread.detach();
}

}  // namespace qex
