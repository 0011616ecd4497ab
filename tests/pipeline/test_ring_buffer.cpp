// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "pipeline/ring_buffer.hpp"

namespace qex {
namespace {

// Each call allocates a new image, so two frames have different handles even when their values are
// equal.
ImageHandle frame(int value) {
    return std::make_shared<const cv::Mat>(2, 3, CV_8UC3, cv::Scalar::all(value));
}

// A ring after `pushes` pushes of distinct frames at times 1, 2, 3 ...; `frames` keeps the handles.
struct FilledRing {
    // Push i stores value i at time i and gets fid i, so fid, timestamp and pixel value can all be
    // checked from one number.
    explicit FilledRing(int pushes) {
        for (int i = 1; i <= pushes; ++i) {
            frames.push_back(frame(i));
            ring.push(frames.back(), static_cast<double>(i));
        }
    }
    CaptureRingBuffer ring;
    std::vector<ImageHandle> frames;  // frames[i] has fid i + 1
};

// Expected state after a number of pushes. The newest slot follows from the fid as (fid - 1) % 8,
// so fid 8 sits in slot 7 and fid 9 is back in slot 0.
struct RingCase {
    int pushes;
    int64_t latest_fid;       // 0: get_latest gives nothing
    // A pair carries the fid of its newer frame, so the smallest real pair id is 2.
    int64_t pair_id;          // 0: get_latest_pair gives nothing
    // Not checked when latest_fid is 0, since there is no entry to look up.
    size_t newest_slot;
};

class RingAfterPushes : public ::testing::TestWithParam<RingCase> {};

TEST_P(RingAfterPushes, NewestEntryPairAndCounter) {
    const RingCase c = GetParam();
    FilledRing f(c.pushes);
    EXPECT_EQ(f.ring.frame_counter(), c.pushes);

    const auto latest = f.ring.get_latest();
    if (c.latest_fid == 0) {
        EXPECT_FALSE(latest.has_value());
    } else {
        ASSERT_TRUE(latest.has_value());
        EXPECT_EQ(latest->fid, c.latest_fid);
        EXPECT_EQ(latest->bgr, f.frames[c.latest_fid - 1]);  // the same image, not a copy
        EXPECT_EQ(latest->timestamp, static_cast<double>(c.latest_fid));
        const auto in_slot = f.ring.entry_in_slot(c.newest_slot);
        ASSERT_TRUE(in_slot.has_value());
        EXPECT_EQ(in_slot->fid, c.latest_fid);
    }

    const auto pair = f.ring.get_latest_pair();
    if (c.pair_id == 0) {
        EXPECT_FALSE(pair.has_value());
    } else {
        ASSERT_TRUE(pair.has_value());
        EXPECT_EQ(pair->pair_id, c.pair_id);
        // The older frame has fid pair_id - 1 and vectors count from 0, hence the offset of 2.
        // Pair 9 is frames[7] and frames[8], with times 8 and 9.
        EXPECT_EQ(pair->bgr0, f.frames[c.pair_id - 2]);
        EXPECT_EQ(pair->bgr1, f.frames[c.pair_id - 1]);
        EXPECT_EQ(pair->t0, static_cast<double>(c.pair_id - 1));
        EXPECT_EQ(pair->t1, static_cast<double>(c.pair_id));
    }
}

// The cases are an empty ring, one frame without a partner, the first pair, a ring filled exactly,
// and the first and second wrap. After 9 pushes the pair spans slots 7 and 0.
INSTANTIATE_TEST_SUITE_P(EightSlots, RingAfterPushes,
                         ::testing::Values(RingCase{0, 0, 0, 0}, RingCase{1, 1, 0, 0},
                                           RingCase{2, 2, 2, 1}, RingCase{8, 8, 8, 7},
                                           RingCase{9, 9, 9, 0}, RingCase{17, 17, 17, 0}));

TEST(CaptureRingBuffer, NewRingHasEightEmptySlots) {
    CaptureRingBuffer ring;
    EXPECT_EQ(ring.capacity(), 8u);
    for (size_t i = 0; i < 8; ++i) EXPECT_FALSE(ring.entry_in_slot(i).has_value());
}

TEST(CaptureRingBuffer, OverwrittenSlotReleasesItsImage) {
    FilledRing f(1);
    std::weak_ptr<const cv::Mat> first = f.frames[0];
    // Drops the test's own handle, so that from here on the ring alone decides whether the image
    // lives.
    f.frames.clear();
    EXPECT_FALSE(first.expired());  // the ring still holds it
    // These eight pushes get fids 2 to 9. The first seven fill slots 1 to 7, and only the last one
    // reaches slot 0.
    for (int i = 0; i < 8; ++i) f.ring.push(frame(100 + i), 10.0 + i);
    EXPECT_TRUE(first.expired());  // slot 0 was overwritten by the ninth push
    EXPECT_EQ(f.ring.entry_in_slot(0)->fid, 9);
}

TEST(CaptureRingBuffer, SmallerCapacityWrapsAndTooSmallIsRefused) {
    CaptureRingBuffer ring(2);
    // With two slots, fid 5 lands in slot (5 - 1) % 2 = 0 and fid 4 stays in slot 1, so the newest
    // pair survives the wrap.
    for (int i = 1; i <= 5; ++i) ring.push(frame(i), i);
    const auto pair = ring.get_latest_pair();
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->pair_id, 5);
    EXPECT_EQ(pair->t0, 4.0);
    EXPECT_EQ(ring.entry_in_slot(0)->fid, 5);
    // A pair needs two frames held at once, so two is the smallest capacity accepted.
    EXPECT_THROW(CaptureRingBuffer(1), std::invalid_argument);
    EXPECT_THROW(CaptureRingBuffer(0), std::invalid_argument);
}

}  // namespace
}  // namespace qex
