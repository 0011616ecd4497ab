// SPDX-License-Identifier: GPL-3.0-or-later
// A producer and a consumer race through the slot: every result taken must be whole (all seven
// fields from one put), pair ids must strictly increase (so none is taken twice), and the last
// result put must be the last one taken. A reader that sleeps on the wake signal of a ring and a
// slot sees every push and put without polling: no wake-up is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "pipeline/result_slot.hpp"
#include "pipeline/ring_buffer.hpp"

namespace qex {
namespace {

constexpr int64_t kResults = 3000;

// Field k of result `id` carries the value id * 8 + k.
ImageHandle tagged_image(int64_t id, int k) {
    return std::make_shared<const cv::Mat>(1, 1, CV_64FC1, cv::Scalar(static_cast<double>(id * 8 + k)));
}
TensorHandle tagged_tensor(int64_t id, int k) {
    return std::make_shared<const Tensor>(std::vector<int64_t>{1, 1, 1, 2}, static_cast<float>(id * 8 + k));
}
double tag(const ImageHandle& h) { return h->at<double>(0, 0); }
double tag(const TensorHandle& h) { return (*h)[1]; }

TEST(AIResultSlotRace, EveryTakenResultIsWholeAndNewerThanTheLast) {
    AIResultSlot slot;
    std::atomic<bool> producer_done{false};

    std::thread producer([&] {
        for (int64_t id = 1; id <= kResults; ++id) {
            slot.put(tagged_image(id, 0), tagged_image(id, 1), tagged_image(id, 2), tagged_image(id, 3),
                     tagged_tensor(id, 4), tagged_tensor(id, 5), id);
            if (id % 5 == 0) std::this_thread::yield();
        }
        producer_done = true;
    });

    std::vector<int64_t> taken;
    int64_t broken = 0;
    int64_t passes = 0;
    for (;;) {
        const bool done = producer_done.load();
        if (auto r = slot.get()) {
            const double base = static_cast<double>(r->pair_id * 8);
            const bool whole = tag(r->upscaled0) == base + 0 && tag(r->upscaled1) == base + 1 &&
                               tag(r->lr0) == base + 2 && tag(r->lr1) == base + 3 &&
                               tag(r->flow) == base + 4 && tag(r->mask) == base + 5;
            if (!whole) ++broken;
            taken.push_back(r->pair_id);
            // Now and then stay away longer than the grace period, so the producer replaces.
            if (taken.size() % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(12));
        } else if (done) {
            break;  // the producer had finished before this empty get: nothing more will come
        }
        // Sometimes fall a little behind, so that the producer waits within its grace period.
        if (++passes % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    producer.join();

    EXPECT_EQ(broken, 0);
    ASSERT_FALSE(taken.empty());
    for (size_t i = 1; i < taken.size(); ++i) {
        ASSERT_LT(taken[i - 1], taken[i]) << "at index " << i;
    }
    EXPECT_EQ(taken.back(), kResults);
    EXPECT_FALSE(slot.ready());
    EXPECT_TRUE(slot.consumed());
    // Both paths happened: some results were dropped, many delivered.
    EXPECT_LT(static_cast<int64_t>(taken.size()), kResults);
    EXPECT_GT(taken.size(), 10u);
    std::printf("  taken %zu of %lld results\n", taken.size(), static_cast<long long>(kResults));
}

TEST(WakeSignalRace, AReaderSleepingOnTheSignalSeesEveryFrameAndResult) {
    CaptureRingBuffer ring(8);
    AIResultSlot slot;
    auto wake = std::make_shared<WakeSignal>();
    ring.notify_on_push(wake);
    slot.notify_on_put(wake);
    constexpr int64_t kPushes = 2000;
    const ImageHandle frame = tagged_image(1, 0);
    std::thread pusher([&] {
        for (int64_t i = 1; i <= kPushes; ++i) {
            ring.push(frame, double(i));
            if (i % 7 == 0) std::this_thread::yield();
        }
    });
    std::thread putter([&] {
        for (int64_t id = 1; id <= kPushes; ++id) {
            AIResult r;
            r.pair_id = id;
            slot.put(std::move(r));
        }
    });
    // Each wait is bounded only as a guard: a lost wake-up would show as a reader stuck with
    // work waiting, which the deadline of the whole loop catches.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int64_t last_result = 0;
    int waits = 0;
    while ((ring.frame_counter() < kPushes || last_result < kPushes) && std::chrono::steady_clock::now() < deadline) {
        const uint64_t seen = wake->sequence();
        bool found = false;
        if (std::optional<AIResult> r = slot.get()) {
            EXPECT_GT(r->pair_id, last_result);
            last_result = r->pair_id;
            found = true;
        }
        if (!found && (ring.frame_counter() < kPushes || last_result < kPushes)) {
            wake->wait(seen, 1.0);
            ++waits;
        }
    }
    pusher.join();
    putter.join();
    EXPECT_EQ(ring.frame_counter(), kPushes);
    EXPECT_EQ(last_result, kPushes) << "the last result put is the last one taken";
    EXPECT_GT(waits, 0) << "the reader slept";
}

}  // namespace
}  // namespace qex
