// SPDX-License-Identifier: GPL-3.0-or-later
// Cost of the hand-off between the capture, inference and display threads: the ring's push and
// reads, and the result slot's put/get. Each operation copies handles only, so these figures
// are lock and reference-count costs. It prints figures and asserts nothing.
//
//   bin/qex_bench_pipeline --benchmark_filter='Ring|Slot'
#include <memory>

#include <benchmark/benchmark.h>

#include "pipeline/result_slot.hpp"
#include "pipeline/ring_buffer.hpp"

namespace qex::bench {
namespace {

ImageHandle frame() {
    return std::make_shared<const cv::Mat>(1080, 1920, CV_8UC3, cv::Scalar::all(1));
}

CaptureRingBuffer& shared_ring() {
    static CaptureRingBuffer ring;
    return ring;
}

void BM_RingPush(benchmark::State& state) {
    CaptureRingBuffer ring;
    const ImageHandle image = frame();
    double t = 1.0;
    for (auto _ : state) ring.push(image, t += 0.001);
}
BENCHMARK(BM_RingPush);

void BM_RingGetLatestPair(benchmark::State& state) {
    CaptureRingBuffer ring;
    ring.push(frame(), 1.0);
    ring.push(frame(), 2.0);
    for (auto _ : state) benchmark::DoNotOptimize(ring.get_latest_pair());
}
BENCHMARK(BM_RingGetLatestPair);

void BM_RingGetLatest(benchmark::State& state) {
    CaptureRingBuffer ring;
    ring.push(frame(), 1.0);
    for (auto _ : state) benchmark::DoNotOptimize(ring.get_latest());
}
BENCHMARK(BM_RingGetLatest);

void BM_RingFrameCounter(benchmark::State& state) {
    CaptureRingBuffer ring;
    for (auto _ : state) benchmark::DoNotOptimize(ring.frame_counter());
}
BENCHMARK(BM_RingFrameCounter);

// The three roles at once on one ring: thread 0 pushes, thread 1 takes pairs, the others poll
// the counter and take the newest entry, as capture, worker and display do.
void BM_RingContended(benchmark::State& state) {
    CaptureRingBuffer& ring = shared_ring();
    const ImageHandle image = frame();
    if (state.thread_index() == 0) {
        ring.push(image, 1.0);
        ring.push(image, 2.0);
    }
    double t = 3.0;
    for (auto _ : state) {
        switch (state.thread_index()) {
            case 0: ring.push(image, t += 0.001); break;
            case 1: benchmark::DoNotOptimize(ring.get_latest_pair()); break;
            default:
                benchmark::DoNotOptimize(ring.frame_counter());
                benchmark::DoNotOptimize(ring.get_latest());
        }
    }
}
BENCHMARK(BM_RingContended)->Threads(3)->UseRealTime();

// One result through the slot: put into a consumed slot (no grace wait), then take it.
void BM_SlotPutThenGet(benchmark::State& state) {
    AIResultSlot slot;
    const ImageHandle up0 = frame(), up1 = frame();
    const ImageHandle lr0 = std::make_shared<const cv::Mat>(192, 320, CV_8UC3);
    const ImageHandle lr1 = std::make_shared<const cv::Mat>(192, 320, CV_8UC3);
    const TensorHandle flow = std::make_shared<const Tensor>(std::vector<int64_t>{1, 4, 192, 320});
    const TensorHandle mask = std::make_shared<const Tensor>(std::vector<int64_t>{1, 1, 192, 320});
    int64_t id = 0;
    for (auto _ : state) {
        slot.put(up0, up1, lr0, lr1, flow, mask, ++id);
        benchmark::DoNotOptimize(slot.get());
    }
}
BENCHMARK(BM_SlotPutThenGet);

void BM_SlotGetEmpty(benchmark::State& state) {
    AIResultSlot slot;
    for (auto _ : state) benchmark::DoNotOptimize(slot.get());
}
BENCHMARK(BM_SlotGetEmpty);

}  // namespace
}  // namespace qex::bench
