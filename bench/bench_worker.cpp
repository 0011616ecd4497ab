// SPDX-License-Identifier: GPL-3.0-or-later
// The inference worker on the CPU with the real model files: per-pair upscale, flow and total
// times (the worker's own averages), the upscale cache's hit rate, for several intra-op thread
// settings, with and without a display-loop stand-in spinning beside it. It prints figures and
// asserts nothing.
//
//   bin/qex_bench_pipeline --benchmark_filter=Worker
//   taskset -c 0,1 bin/qex_bench_pipeline --benchmark_filter=Worker   (a 2-core machine)
//
// Arguments of each run: intra-op threads, spinning (0/1), display stand-in (0/1), flow beside
// the upscale (0/1). The stand-in does what a polling display loop does between frames: poll
// the ring's counter and the slot, and yield.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "core/base_dir.hpp"
#include "core/session_factory.hpp"
#include "core/turbo_core.hpp"
#include "core/upscaler.hpp"
#include "pipeline/ai_worker.hpp"
#include "pipeline/frame_generation.hpp"
#include "pipeline/frame_path.hpp"
#include "pipeline/pipeline_clock.hpp"

namespace qex::bench {
namespace {

constexpr int kCaptureW = 1920;
constexpr int kCaptureH = 1080;
constexpr int kPoolSize = 16;

// A moving synthetic sequence at capture size; next() returns a fresh copy of the next frame, as
// the capture thread pushes a fresh copy of every accepted frame.
class MovingSequence {
public:
    MovingSequence() {
        for (int i = 0; i < kPoolSize; ++i) {
            cv::Mat frame(kCaptureH, kCaptureW, CV_8UC3);
            for (int y = 0; y < kCaptureH; ++y) {
                auto* row = frame.ptr<cv::Vec3b>(y);
                for (int x = 0; x < kCaptureW; ++x) {
                    row[x] = cv::Vec3b(static_cast<uint8_t>((x + 4 * i) & 255), static_cast<uint8_t>((y * 2) & 255),
                                       static_cast<uint8_t>((x / 4 + y / 4 + 8 * i) & 255));
                }
            }
            cv::circle(frame, {300 + 40 * i, 540}, 120, cv::Scalar(30, 200, 240), cv::FILLED);
            cv::rectangle(frame, cv::Rect(1500 - 30 * i, 200 + 10 * i, 200, 150), cv::Scalar(250, 250, 250), cv::FILLED);
            _pool.push_back(std::move(frame));
        }
    }
    ImageHandle next() { return std::make_shared<const cv::Mat>(_pool[_i++ % _pool.size()].clone()); }

private:
    std::vector<cv::Mat> _pool;
    size_t _i = 0;
};

std::shared_ptr<TurboCore> shared_turbo() {
    static std::shared_ptr<TurboCore> core = [] {
        std::ostringstream lines;
        auto c = std::make_shared<TurboCore>(std::nullopt, lines);
        std::fputs(lines.str().c_str(), stderr);
        return c;
    }();
    return core;
}

// The display loop between frames: poll, take the newest result, yield.
class DisplayStandIn {
public:
    DisplayStandIn(std::shared_ptr<CaptureRingBuffer> ring, std::shared_ptr<AIResultSlot> slot)
        : _thread([this, ring, slot] {
              auto last = std::chrono::steady_clock::now();
              while (!_stop.load(std::memory_order_relaxed)) {
                  benchmark::DoNotOptimize(ring->frame_counter());
                  benchmark::DoNotOptimize(slot->get());
                  std::this_thread::yield();
                  const auto now = std::chrono::steady_clock::now();
                  _max_gap_ms = std::max(_max_gap_ms, std::chrono::duration<double, std::milli>(now - last).count());
                  last = now;
                  ++_passes;
              }
          }) {}
    ~DisplayStandIn() { finish(); }
    void finish() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
    }
    double max_gap_ms() const { return _max_gap_ms; }
    int64_t passes() const { return _passes; }

private:
    std::atomic<bool> _stop{false};
    double _max_gap_ms = 0.0;
    int64_t _passes = 0;
    std::thread _thread;
};

struct Rig {
    explicit Rig(const benchmark::State& state) {
        settings.intra_op_threads = static_cast<int>(state.range(0));
        settings.allow_spinning = state.range(1) != 0;
        settings.parallel_flow = state.range(3) != 0;
        std::ostringstream lines;
        worker = std::make_unique<AIWorker>(0, ring, slot, shared_turbo(), true, true, settings, lines);
        worker->warmup(10);
    }
    AIWorkerSettings settings;
    std::shared_ptr<CaptureRingBuffer> ring = std::make_shared<CaptureRingBuffer>();
    std::shared_ptr<AIResultSlot> slot = std::make_shared<AIResultSlot>();
    std::unique_ptr<AIWorker> worker;
};

bool models_ready(benchmark::State& state) {
    if (std::filesystem::exists(base_path(ESPCN_ONNX)) && std::filesystem::exists(base_path(RIFE_FLOW_ONNX))) return true;
    state.SkipWithError("model files missing");
    return false;
}

// Sums the worker's 60-pair window means every 60 pairs, so the report covers every pair.
struct WindowMeans {
    void sample(const AIWorker& w) {
        espcn += w.avg_espcn_ms();
        rife += w.avg_rife_ms();
        total += w.avg_total_ms();
        ++n;
    }
    void report(benchmark::State& state) const {
        if (n == 0) return;
        state.counters["espcn_ms"] = espcn / n;
        state.counters["flow_ms"] = rife / n;
        state.counters["total_ms"] = total / n;
    }
    double espcn = 0, rife = 0, total = 0;
    int n = 0;
};

void report_cache(benchmark::State& state, const AIWorker& w) {
    const double pairs = static_cast<double>(w.cache_hits() + w.cache_misses());
    state.counters["pairs"] = pairs;
    state.counters["hit_pct"] = pairs > 0 ? 100.0 * static_cast<double>(w.cache_hits()) / pairs : 0.0;
}

// One new frame per processed pair: push a frame, wait for the worker to finish its pair, repeat.
// Iteration time is the latency from push to processed pair.
void BM_WorkerLockstep(benchmark::State& state) {
    if (!models_ready(state)) return;
    Rig rig(state);
    MovingSequence frames;
    std::unique_ptr<DisplayStandIn> display;
    if (state.range(2) != 0) display = std::make_unique<DisplayStandIn>(rig.ring, rig.slot);
    rig.worker->start();
    rig.ring->push(frames.next(), pipeline_now());
    WindowMeans means;
    int64_t done = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const ImageHandle next = frames.next();
        state.ResumeTiming();
        rig.ring->push(next, pipeline_now());
        ++done;
        while (rig.worker->pairs_processed() < done) {
            if (!display) rig.slot->get();
            pipeline_sleep(0.0001);
        }
        if (done % static_cast<int64_t>(AIWorker::TIMING_WINDOW) == 0) means.sample(*rig.worker);
    }
    rig.worker->stop();
    if (display) {
        display->finish();
        state.counters["display_max_gap_ms"] = display->max_gap_ms();
    }
    means.report(state);
    report_cache(state, *rig.worker);
}

// A capture feed at 30 frames per second for a fixed time, the display stand-in taking results:
// the worker takes whatever pair is newest, so the hit rate shows how often it keeps pace.
void BM_WorkerFreeRunning30fps(benchmark::State& state) {
    if (!models_ready(state)) return;
    Rig rig(state);
    MovingSequence frames;
    // Frames are made ahead of time so that the feed thread only pushes.
    std::vector<ImageHandle> feed;
    for (int i = 0; i < 32; ++i) feed.push_back(frames.next());
    const double seconds = 8.0;
    for (auto _ : state) {
        DisplayStandIn display(rig.ring, rig.slot);
        rig.worker->start();
        std::thread capture([&] {
            const double start = pipeline_now();
            for (int i = 0; pipeline_now() - start < seconds; ++i) {
                // Each push is a new image object, as after the capture's copy.
                rig.ring->push(std::make_shared<const cv::Mat>(*feed[i % feed.size()]), pipeline_now());
                const double next = start + (i + 1) / 30.0;
                pipeline_sleep(next - pipeline_now());
            }
        });
        capture.join();
        rig.worker->stop();
        display.finish();
        state.counters["display_max_gap_ms"] = display.max_gap_ms();
        state.counters["display_passes_per_s"] = static_cast<double>(display.passes()) / seconds;
    }
    state.counters["pairs_per_s"] = static_cast<double>(rig.worker->pairs_processed()) / seconds;
    state.counters["espcn_ms"] = rig.worker->avg_espcn_ms();
    state.counters["flow_ms"] = rig.worker->avg_rife_ms();
    state.counters["total_ms"] = rig.worker->avg_total_ms();
    report_cache(state, *rig.worker);
}

// 0 (the session factory's default) is 2 on any machine with two cores or more, so it is not
// run separately.
// Where the upscale and flow time goes, step by step, on one thread: the reductions, the
// conversions and the two model runs alone (what one cache miss adds to a pair is
// reduce_to_input + preprocess + espcn_run + postprocess).
void BM_PairSteps(benchmark::State& state) {
    if (!models_ready(state)) return;
    const SessionSettings options{SessionOptionsKind::Worker, static_cast<int>(state.range(0)), false};
    InferenceSession espcn(base_path(ESPCN_ONNX), options, cpu_only_providers());
    InferenceSession rife(base_path(RIFE_FLOW_ONNX), options, cpu_only_providers());
    TurboCore& turbo = *shared_turbo();
    MovingSequence frames;
    const ImageHandle capture = frames.next();
    const auto reduce = [](const cv::Mat& m, int w, int h) {
        cv::Mat out;
        cv::resize(m, out, cv::Size(w, h), 0, 0, cv::INTER_AREA);
        return out;
    };
    const cv::Mat game = reduce(*capture, UPSCALE_OUT_W, UPSCALE_OUT_H);
    const cv::Mat small = reduce(game, UPSCALE_IN_W, UPSCALE_IN_H);
    const Tensor in = turbo.preprocess(small);
    const std::string& name = espcn.input_names().at(0);
    const Tensor out = espcn.run({{name, &in}}).at(0);
    const cv::Mat upscaled = turbo.postprocess(out);
    const cv::Mat lr = reduce(upscaled, FLOW_W, FLOW_H);
    const Tensor lr_t = turbo.preprocess(lr);
    const Tensor ts = make_timestep_plane(0.5f);
    const auto time_ms = [](const std::function<void()>& f, int n) {
        for (int i = 0; i < 3; ++i) f();
        const double start = pipeline_now();
        for (int i = 0; i < n; ++i) f();
        return (pipeline_now() - start) * 1000.0 / n;
    };
    for (auto _ : state) {
        state.counters["simulate_reduce_ms"] = time_ms([&] { benchmark::DoNotOptimize(reduce(*capture, UPSCALE_OUT_W, UPSCALE_OUT_H)); }, 20);
        state.counters["reduce_to_input_ms"] = time_ms([&] { benchmark::DoNotOptimize(reduce(game, UPSCALE_IN_W, UPSCALE_IN_H)); }, 20);
        state.counters["preprocess_ms"] = time_ms([&] { benchmark::DoNotOptimize(turbo.preprocess(small)); }, 20);
        state.counters["espcn_run_ms"] = time_ms([&] { benchmark::DoNotOptimize(espcn.run({{name, &in}})); }, 20);
        state.counters["postprocess_ms"] = time_ms([&] { benchmark::DoNotOptimize(turbo.postprocess(out)); }, 20);
        state.counters["flow_input_ms"] = time_ms([&] { benchmark::DoNotOptimize(turbo.preprocess(reduce(upscaled, FLOW_W, FLOW_H))); }, 20);
        state.counters["flow_run_ms"] = time_ms([&] { benchmark::DoNotOptimize(rife.run({{"img0", &lr_t}, {"img1", &lr_t}, {"timestep", &ts}})); }, 20);
    }
}
BENCHMARK(BM_PairSteps)->ArgName("threads")->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The steps of one pair at the game's own size (rows = 540, 720, 1080), each alone: the DIS flow
// at the size the game path chooses, the synthesis of the generated frame at the frame's size
// (what the display loop or the worker's AISynth thread makes), and both any-size upscalers at
// the frame's size (used where the window covers more than the frame): the full network and
// the CPU's lite one, whose conversions and run are also timed apart.
void BM_GameSizeSteps(benchmark::State& state) {
    if (!models_ready(state)) return;
    const int rows = static_cast<int>(state.range(0));
    const cv::Size size(rows * 16 / 9, rows);
    MovingSequence frames;
    cv::Mat f0, f1;
    cv::resize(*frames.next(), f0, size, 0, 0, cv::INTER_AREA);
    cv::resize(*frames.next(), f1, size, 0, 0, cv::INTER_AREA);
    TurboCore& turbo = *shared_turbo();
    const cv::Size flow_size = flow_size_for(size);
    cv::Mat lr0, lr1;
    cv::resize(f0, lr0, flow_size, 0, 0, cv::INTER_AREA);
    cv::resize(f1, lr1, flow_size, 0, 0, cv::INTER_AREA);
    const std::unique_ptr<FlowEstimator> flow = make_flow_estimator(FlowBackend::Dis, nullptr);
    const RgbTensor none;
    const FlowEstimate estimate = flow->estimate({lr0, none}, {lr1, none}, 0.5f);
    const auto load_upscaler = [](const char* model) {
        const std::string file = base_path(model);
        return Upscaler(std::make_shared<InferenceSession>(file, SessionSettings{SessionOptionsKind::Worker, 2, false},
                                                           cpu_only_providers()),
                        file);
    };
    Upscaler upscaler = load_upscaler(ESPCN_ANYSIZE_ONNX);
    Upscaler lite = load_upscaler(ESPCN_LITE_ANYSIZE_ONNX);
    const auto time_ms = [](const std::function<void()>& f, int n) {
        for (int i = 0; i < 2; ++i) f();
        const double start = pipeline_now();
        for (int i = 0; i < n; ++i) f();
        return (pipeline_now() - start) * 1000.0 / n;
    };
    for (auto _ : state) {
        state.counters["flow_ms"] = time_ms([&] { benchmark::DoNotOptimize(flow->estimate({lr0, none}, {lr1, none}, 0.5f)); }, 10);
        state.counters["synthesis_ms"] = time_ms(
            [&] { benchmark::DoNotOptimize(synthesize_frame(turbo, f0, f1, estimate.flow, estimate.mask, 0.5f)); }, 10);
        // Each network whole (conversion in, run, conversion out), then the lite one's steps.
        state.counters["upscale_ms"] = time_ms([&] { benchmark::DoNotOptimize(upscaler.enlarge(f1, turbo)); }, 5);
        state.counters["upscale_lite_ms"] = time_ms([&] { benchmark::DoNotOptimize(lite.enlarge(f1, turbo)); }, 10);
        const RgbTensor in = turbo.preprocess(f1);
        const Tensor out = lite.run(in);
        state.counters["lite_in_ms"] = time_ms([&] { benchmark::DoNotOptimize(turbo.preprocess(f1)); }, 10);
        state.counters["lite_run_ms"] = time_ms([&] { benchmark::DoNotOptimize(lite.run(in)); }, 10);
        state.counters["lite_out_ms"] = time_ms([&] { benchmark::DoNotOptimize(lite.to_image(out, turbo)); }, 10);
    }
}
BENCHMARK(BM_GameSizeSteps)->ArgName("rows")->Arg(540)->Arg(720)->Arg(1080)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The thread plan for two cores: upscale and flow one after the other on the worker thread,
// or side by side (the flow on the helper thread), with one or two intra-op threads per session,
// spinning or not; the display stand-in (a polling display loop) on the last row only.
void worker_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"threads", "spin", "display", "parallel"});
    for (int parallel : {1, 0}) {
        for (int threads : {1, 2}) {
            for (int spin : {0, 1}) b->Args({threads, spin, 0, parallel});
        }
    }
    b->Args({1, 0, 1, 1});
}

BENCHMARK(BM_WorkerLockstep)->Apply(worker_args)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_WorkerFreeRunning30fps)
    ->ArgNames({"threads", "spin", "display", "parallel"})
    ->Args({1, 0, 0, 1})->Args({1, 0, 0, 0})->Args({2, 0, 0, 0})->Args({2, 1, 0, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace qex::bench
