// SPDX-License-Identifier: GPL-3.0-or-later
// The completion signal, with real threads.
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core/completion_signal.hpp"

namespace qex {
namespace {

// Checks that a signal stays set until it is reset, that a wait returns whether it was set, and
// that a set from another thread releases a waiter.
constexpr double GENEROUS_SECONDS = 60.0;

TEST(CompletionSignal, SetResetAndWait) {
    CompletionSignal signal;
    EXPECT_FALSE(signal.is_set());
    // With a zero timeout the wait is a poll.
    EXPECT_FALSE(signal.wait_for(0.0));
    signal.set();
    EXPECT_TRUE(signal.is_set());
    EXPECT_TRUE(signal.wait_for(0.0));
    signal.reset();
    EXPECT_FALSE(signal.is_set());
    EXPECT_FALSE(signal.wait_for(0.01));
}

TEST(CompletionSignal, WaiterWakesWhenAnotherThreadSetsIt) {
    auto signal = std::make_shared<CompletionSignal>();
    std::thread setter([signal] { signal->set(); });
    // True whether the set comes before or during the wait.
    EXPECT_TRUE(signal->wait_for(GENEROUS_SECONDS));
    setter.join();
}

}  // namespace
}  // namespace qex
