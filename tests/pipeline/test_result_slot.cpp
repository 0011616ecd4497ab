// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "pipeline/pipeline_clock.hpp"
#include "pipeline/result_slot.hpp"

namespace qex {
namespace {

// A result whose seven fields are distinct objects, so order mix-ups are visible.
struct Fields {
    // The initialisers give the images values 1 to 4, flow 5 and mask 6, each in an allocation of
    // its own.
    explicit Fields(int64_t id)
        : upscaled0(image(1)), upscaled1(image(2)), lr0(image(3)), lr1(image(4)),
          flow(std::make_shared<const Tensor>(std::vector<int64_t>{1, 4, 2, 2}, 5.0f)),
          mask(std::make_shared<const Tensor>(std::vector<int64_t>{1, 1, 2, 2}, 6.0f)),
          pair_id(id) {}
    static ImageHandle image(int v) { return std::make_shared<const cv::Mat>(1, 1, CV_8UC3, cv::Scalar::all(v)); }
    void put_into(AIResultSlot& slot) const { slot.put(upscaled0, upscaled1, lr0, lr1, flow, mask, pair_id); }
    // Handles compare by address, so this fails on two swapped fields and also on a copy that
    // merely has equal pixels.
    void expect_equal(const AIResult& r) const {
        EXPECT_EQ(r.upscaled0, upscaled0);
        EXPECT_EQ(r.upscaled1, upscaled1);
        EXPECT_EQ(r.lr0, lr0);
        EXPECT_EQ(r.lr1, lr1);
        EXPECT_EQ(r.flow, flow);
        EXPECT_EQ(r.mask, mask);
        EXPECT_EQ(r.pair_id, pair_id);
    }
    ImageHandle upscaled0, upscaled1, lr0, lr1;
    TensorHandle flow, mask;
    int64_t pair_id;
};

// The fields are already built when the clock starts, so their allocation is not part of the
// returned seconds.
double timed_put(AIResultSlot& slot, const Fields& f) {
    const double start = pipeline_now();
    f.put_into(slot);
    return pipeline_now() - start;
}

TEST(AIResultSlot, NewSlotIsEmptyAndConsumed) {
    AIResultSlot slot;
    EXPECT_FALSE(slot.get().has_value());
    EXPECT_FALSE(slot.ready());
    // Consumed means that no result is waiting to be taken, which already holds before the first
    // put. That is why a first put has nothing to wait for.
    EXPECT_TRUE(slot.consumed());
    EXPECT_EQ(slot.last_pair_id(), -1);
}

TEST(AIResultSlot, PutThenGetReturnsTheSevenFieldsInOrderOnce) {
    AIResultSlot slot;
    const Fields f(7);
    f.put_into(slot);
    EXPECT_TRUE(slot.ready());
    EXPECT_FALSE(slot.consumed());
    const auto r = slot.get();
    ASSERT_TRUE(r.has_value());
    f.expect_equal(*r);
    EXPECT_FALSE(slot.get().has_value());
    EXPECT_FALSE(slot.ready());
    EXPECT_TRUE(slot.consumed());
    EXPECT_EQ(slot.last_pair_id(), 7);  // kept after the take
}

TEST(AIResultSlot, TakenResultIsNoLongerHeldBySlot) {
    AIResultSlot slot;
    std::weak_ptr<const cv::Mat> watched;
    {
        // Both f and r own the image, so they must go out of scope before the check. After the
        // brace only the slot could still keep it alive.
        const Fields f(1);
        watched = f.upscaled1;
        f.put_into(slot);
        auto r = slot.get();
        ASSERT_TRUE(r.has_value());
    }
    EXPECT_TRUE(watched.expired());
}

TEST(AIResultSlot, SecondPutWithoutGetWaitsTheGraceAndReplaces) {
    AIResultSlot slot;
    const Fields first(1), second(2);
    first.put_into(slot);
    const double waited = timed_put(slot, second);
    // The factor 0.99 lets the measured time fall one percent short of the grace period.
    EXPECT_GE(waited, AIResultSlot::GRACE_SECONDS * 0.99);
    EXPECT_LT(waited, 1.0);  // bounded, whatever the machine's load
    const auto r = slot.get();
    ASSERT_TRUE(r.has_value());
    second.expect_equal(*r);
    EXPECT_FALSE(slot.get().has_value());  // the first result is never delivered
}

// A put that waits takes at least the grace period, and being preempted can only make a put
// slower, so the fastest of several puts shows whether they waited.
TEST(AIResultSlot, FirstPutAndPutAfterGetDoNotWait) {
    // The starting value lies above the limit checked below, so the test passes only if some put
    // was really fast.
    double fastest_first = 1.0;
    for (int i = 0; i < 10; ++i) {
        // Each round needs its own slot, because a second put into an untaken slot would wait out
        // the grace period.
        AIResultSlot fresh;
        fastest_first = std::min(fastest_first, timed_put(fresh, Fields(1)));
    }
    EXPECT_LT(fastest_first, AIResultSlot::GRACE_SECONDS / 2);

    AIResultSlot slot;
    // This put is untimed and only gives the first round something to take. Result 1 is taken
    // before put 2 is timed, and so on until result 10 is taken before put 11.
    Fields(1).put_into(slot);
    double fastest_after_get = 1.0;
    for (int64_t id = 2; id <= 11; ++id) {
        ASSERT_TRUE(slot.get().has_value());
        fastest_after_get = std::min(fastest_after_get, timed_put(slot, Fields(id)));
    }
    EXPECT_LT(fastest_after_get, AIResultSlot::GRACE_SECONDS / 2);
}

}  // namespace
}  // namespace qex
