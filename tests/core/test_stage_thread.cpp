// SPDX-License-Identifier: GPL-3.0-or-later
// StageThread with real threads: a body that ends is joined, one still busy at the deadline is
// let go and ends on its own later, a failure is kept with its text and wakes whoever waits on
// it, and a failure while stopping (a cancelled run) is no failure.
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/completion_signal.hpp"
#include "platform/stage_thread.hpp"
#include "platform/thread_name.hpp"

namespace qex {
namespace {

constexpr double GENEROUS_SECONDS = 60.0;

TEST(StageThread, JoinsABodyThatEndsAndNamesItsThread) {
    auto seen_name = std::make_shared<std::string>();
    StageThread stage("TestStage");
    EXPECT_FALSE(stage.running());
    EXPECT_TRUE(stage.join_within(0.0)) << "nothing to wait for";
    stage.start([seen_name](const std::atomic<bool>&) { *seen_name = current_thread_name(); });
    EXPECT_TRUE(stage.join_within(GENEROUS_SECONDS));
    EXPECT_FALSE(stage.has_thread());
    EXPECT_TRUE(stage.finished());
    EXPECT_EQ(*seen_name, "TestStage");
    EXPECT_FALSE(stage.failure());
    EXPECT_EQ(stage.failure_text(), "");
}

TEST(StageThread, StopSetsTheFlagTheBodyTests) {
    StageThread stage("Loop");
    auto passes = std::make_shared<std::atomic<int>>(0);
    stage.start([passes](const std::atomic<bool>& stop) {
        while (!stop) ++*passes;
    });
    EXPECT_TRUE(stage.running());
    EXPECT_THROW(stage.start([](const std::atomic<bool>&) {}), std::logic_error) << "one thread at a time";
    EXPECT_TRUE(stage.stop(GENEROUS_SECONDS));
    EXPECT_TRUE(stage.stop_requested());
    EXPECT_FALSE(stage.running());
    // Started again: a fresh flag.
    stage.start([](const std::atomic<bool>& stop) { EXPECT_FALSE(stop.load()); });
    EXPECT_TRUE(stage.join_within(GENEROUS_SECONDS));
}

TEST(StageThread, LetsABusyBodyGoAndItEndsOnItsOwn) {
    struct Shared {
        CompletionSignal release;  // what the busy body waits for
        CompletionSignal done;
    };
    auto shared = std::make_shared<Shared>();
    {
        StageThread stage("Busy");
        stage.start([shared](const std::atomic<bool>&) {
            shared->release.wait_for(GENEROUS_SECONDS);
            shared->done.set();
        });
        EXPECT_FALSE(stage.stop(0.05));
        EXPECT_FALSE(stage.has_thread()) << "a body still busy at the deadline is let go";
        EXPECT_TRUE(stage.running());
    }
    // The let-go thread holds its own state: released after its owner has gone, it ends normally.
    shared->release.set();
    EXPECT_TRUE(shared->done.wait_for(GENEROUS_SECONDS));
}

TEST(StageThread, AFailureIsKeptWithItsTextAndWakesTheSupervisor) {
    auto woken = std::make_shared<CompletionSignal>();
    StageThread stage("Worker");
    stage.on_failure([woken] { woken->set(); });
    stage.start([](const std::atomic<bool>&) { throw std::runtime_error("the model ran out of memory"); });
    ASSERT_TRUE(woken->wait_for(GENEROUS_SECONDS));
    EXPECT_TRUE(stage.failure());
    EXPECT_EQ(stage.failure_text(), "the model ran out of memory");
    EXPECT_THROW(std::rethrow_exception(stage.failure()), std::runtime_error);
    EXPECT_TRUE(stage.join_within(GENEROUS_SECONDS));

    stage.start([](const std::atomic<bool>&) { throw 42; });
    EXPECT_TRUE(stage.join_within(GENEROUS_SECONDS));
    EXPECT_EQ(stage.failure_text(), "unknown error");
    stage.start([](const std::atomic<bool>&) {});
    EXPECT_TRUE(stage.join_within(GENEROUS_SECONDS));
    EXPECT_FALSE(stage.failure()) << "a new start forgets the last failure";
}

TEST(StageThread, AnExceptionWhileStoppingIsHowTheStopEnds) {
    auto woken = std::make_shared<std::atomic<bool>>(false);
    StageThread stage("Cancelled");
    stage.on_failure([woken] { *woken = true; });
    stage.start([](const std::atomic<bool>& stop) {
        while (!stop) {
        }
        throw std::runtime_error("run cancelled");
    });
    EXPECT_TRUE(stage.stop(GENEROUS_SECONDS));
    EXPECT_FALSE(stage.failure());
    EXPECT_FALSE(*woken);
}

}  // namespace
}  // namespace qex
