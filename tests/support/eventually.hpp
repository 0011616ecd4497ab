// SPDX-License-Identifier: GPL-3.0-or-later
// Test helper: waiting for a condition with a generous deadline (never a fixed sleep).
#pragma once

#include <chrono>
#include <thread>

namespace qex::test {

// Waits up to `seconds` for `condition` to hold, checking every 10 ms. The default is generous:
// a condition that holds costs no waiting, and a loaded machine may take long to get there.
template <class Condition>
bool eventually(Condition condition, double seconds = 60.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace qex::test
