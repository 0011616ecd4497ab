// SPDX-License-Identifier: GPL-3.0-or-later
// What every platform's console interrupt shares: the watcher that turns the flag into a call.

#include "platform/console_interrupt.hpp"

#include <chrono>

namespace qex {

InterruptWatcher::InterruptWatcher(std::function<void()> cancel) : _cancel(std::move(cancel)) {
    _thread = std::thread([this] {
        std::unique_lock lock(_lock);
        while (!_done) {
            if (console_interrupted()) {
                lock.unlock();
                _cancel();
                return;
            }
            _wake.wait_for(lock, std::chrono::duration<double>(CHECK_SECONDS));
        }
    });
}

InterruptWatcher::~InterruptWatcher() {
    {
        std::lock_guard lock(_lock);
        _done = true;
    }
    _wake.notify_all();
    _thread.join();
}

}  // namespace qex
