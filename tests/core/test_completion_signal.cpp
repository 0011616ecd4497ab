// SPDX-License-Identifier: GPL-3.0-or-later
// The completion signal and the bounded join on it, with real threads: a worker that ends is
// joined, one that is still busy at the deadline is let go and ends on its own later.
#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core/completion_signal.hpp"

namespace qex {
namespace {

constexpr double GENEROUS_SECONDS = 60.0;

TEST(CompletionSignal, SetResetAndWait) {
    CompletionSignal signal;
    EXPECT_FALSE(signal.is_set());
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
    EXPECT_TRUE(signal->wait_for(GENEROUS_SECONDS));
    setter.join();
}

TEST(JoinWithin, JoinsAWorkerThatEnds) {
    auto done = std::make_shared<CompletionSignal>();
    auto work = std::make_shared<std::atomic<int>>(0);
    std::thread worker([done, work] {
        work->store(42);
        done->set();
    });
    EXPECT_TRUE(join_within(worker, *done, GENEROUS_SECONDS));
    EXPECT_FALSE(worker.joinable());
    EXPECT_EQ(work->load(), 42);
}

TEST(JoinWithin, LetsABusyWorkerGoAndItEndsOnItsOwn) {
    struct Shared {
        CompletionSignal release;  // what the busy worker waits for
        CompletionSignal done;
    };
    auto shared = std::make_shared<Shared>();
    std::thread worker([shared] {
        shared->release.wait_for(GENEROUS_SECONDS);
        shared->done.set();
    });
    EXPECT_FALSE(join_within(worker, shared->done, 0.05));
    EXPECT_FALSE(worker.joinable()) << "a worker still busy at the deadline is detached";
    // The detached worker holds the shared state itself; released, it ends normally.
    shared->release.set();
    EXPECT_TRUE(shared->done.wait_for(GENEROUS_SECONDS));
}

TEST(JoinWithin, NothingToWaitFor) {
    std::thread none;
    CompletionSignal never;
    EXPECT_TRUE(join_within(none, never, 0.0));
}

}  // namespace
}  // namespace qex
