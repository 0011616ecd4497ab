// SPDX-License-Identifier: GPL-3.0-or-later
// The inference worker with the real model files and real ONNX Runtime sessions on the CPU.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <tuple>

#include <opencv2/imgproc.hpp>

#include "core/base_dir.hpp"
#include "core/session_factory.hpp"
#include "core/turbo_core.hpp"
#include "core/upscaler.hpp"
#include "pipeline/ai_worker.hpp"
#include "pipeline/frame_generation.hpp"
#include "pipeline/pipeline_clock.hpp"
#include "tests/support/onnx_writer.hpp"
#include "tests/support/temp_dir.hpp"

namespace qex {
namespace {

constexpr double kResultTimeout = 60.0;

// A moving synthetic frame: a gradient with a bright square that shifts with `step`.
ImageHandle moving_frame(int step, cv::Size size = {1280, 720}) {
    cv::Mat image(size, CV_8UC3);
    for (int y = 0; y < image.rows; ++y) {
        auto* row = image.ptr<cv::Vec3b>(y);
        for (int x = 0; x < image.cols; ++x) {
            row[x] = cv::Vec3b(static_cast<uint8_t>((x + 3 * step) & 255), static_cast<uint8_t>(y & 255),
                               static_cast<uint8_t>((x + y) & 255));
        }
    }
    cv::rectangle(image, cv::Rect(100 + 12 * step, 200, 160, 120), cv::Scalar(250, 250, 250), cv::FILLED);
    return std::make_shared<const cv::Mat>(std::move(image));
}

std::optional<AIResult> wait_result(AIResultSlot& slot, double timeout = kResultTimeout) {
    const double deadline = pipeline_now() + timeout;
    while (pipeline_now() < deadline) {
        if (auto r = slot.get()) return r;
        pipeline_sleep(0.0005);
    }
    return std::nullopt;
}

bool models_present() {
    return std::filesystem::exists(base_path(ESPCN_ONNX)) && std::filesystem::exists(base_path(RIFE_FLOW_ONNX));
}

// The cases below up to the game path's own pin the fixed frame path: their sizes are its
// (960 x 540 upscales, flow at 320 x 192).
AIWorkerSettings fixed_path() {
    AIWorkerSettings settings;
    settings.frame_path = FramePath::Fixed;
    return settings;
}

// The worker with the flow model as its flow backend (most cases here are about the sessions).
AIWorkerSettings model_flow() {
    AIWorkerSettings settings = fixed_path();
    settings.flow_backend = FlowBackend::Model;
    return settings;
}

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(models_present()) << "model files missing below " << base_directory();
        turbo = std::make_shared<TurboCore>(std::nullopt, core_lines);
    }

    std::unique_ptr<AIWorker> make_worker(bool simulate = true, bool cpu = true, int device = 0,
                                          const AIWorkerSettings& settings = model_flow()) {
        return std::make_unique<AIWorker>(device, ring, slot, turbo, simulate, cpu, settings, lines);
    }

    std::ostringstream core_lines;
    std::ostringstream lines;
    std::shared_ptr<CaptureRingBuffer> ring = std::make_shared<CaptureRingBuffer>();
    std::shared_ptr<AIResultSlot> slot = std::make_shared<AIResultSlot>();
    std::shared_ptr<TurboCore> turbo;
};

TEST_F(WorkerTest, ConstructionPrintsTheProviderOfEachSession) {
    auto cpu = make_worker(true, true, 0);
    EXPECT_EQ(lines.str(),
              "  [AIWorker] ESPCN x2 on CPUExecutionProvider (CPU)\n"
              "  [AIWorker] RIFE flow on CPUExecutionProvider (CPU)\n");
    lines.str("");
    // The GPU requested on a runtime without DirectML and a machine without any Vulkan driver:
    // the WebGPU provider cannot start, each model says so once and goes on on the CPU; the
    // label names the request, the provider what really serves.
    ASSERT_EQ(setenv("VK_ICD_FILENAMES", "/nonexistent/no_driver_icd.json", 1), 0);
    auto gpu = make_worker(true, false, 1);
    const std::string text = lines.str();
    const std::string refused = "  [AIWorker] WebGpuExecutionProvider could not start (Failed to get a WebGPU adapter";
    const size_t espcn_refused = text.find(refused);
    const size_t espcn_line = text.find("\n  [AIWorker] ESPCN x2 on CPUExecutionProvider (iGPU)\n");
    const size_t rife_refused = text.find(refused, espcn_line);
    const size_t rife_line = text.find("\n  [AIWorker] RIFE flow on CPUExecutionProvider (iGPU)\n");
    EXPECT_EQ(espcn_refused, 0u) << text;
    // The upscaler file is its phase form (the fast one the worker prefers).
    EXPECT_NE(text.find("espcn_x2_apex_phases.onnx goes on on the CPU\n"), std::string::npos) << text;
    EXPECT_NE(text.find("rife_nano_s_flow_320x192.onnx goes on on the CPU\n"), std::string::npos) << text;
    EXPECT_NE(espcn_line, std::string::npos) << text;
    EXPECT_NE(rife_refused, std::string::npos) << text;
    EXPECT_NE(rife_line, std::string::npos) << text;
    EXPECT_LT(rife_refused, rife_line) << text;
    EXPECT_EQ(gpu->espcn_providers(), std::vector<std::string>{CPU_PROVIDER});
    EXPECT_EQ(gpu->rife_providers(), std::vector<std::string>{CPU_PROVIDER});
}

TEST_F(WorkerTest, WithDisFlowTheFlowModelIsNeitherLoadedNorNeeded) {
    AIWorkerSettings settings = fixed_path();
    settings.flow_backend = FlowBackend::Dis;
    settings.rife_path = "/nonexistent/flow.onnx";
    auto worker = make_worker(true, true, 0, settings);
    EXPECT_EQ(lines.str(),
              "  [AIWorker] ESPCN x2 on CPUExecutionProvider (CPU)\n"
              "  [AIWorker] Flow: DIS optical flow (fine, prior mask) on the CPU\n");
    EXPECT_EQ(worker->flow_backend(), FlowBackend::Dis);
    EXPECT_TRUE(worker->rife_providers().empty());
}

TEST_F(WorkerTest, WithHybridFlowOnlyTheRefinementIsLoaded) {
    AIWorkerSettings settings = fixed_path();
    settings.flow_backend = FlowBackend::Hybrid;
    settings.rife_path = "/nonexistent/flow.onnx";
    auto worker = make_worker(true, true, 0, settings);
    EXPECT_EQ(lines.str(),
              "  [AIWorker] ESPCN x2 on CPUExecutionProvider (CPU)\n"
              "  [AIWorker] Flow refinement on CPUExecutionProvider (CPU)\n"
              "  [AIWorker] Flow: DIS optical flow (fine) refined by a network on the CPU\n");
    EXPECT_EQ(worker->flow_backend(), FlowBackend::Hybrid);
}

TEST_F(WorkerTest, WarmupPrintsItsLineAndRecordsNothing) {
    auto worker = make_worker();
    lines.str("");
    worker->warmup(0);
    worker->warmup(2);
    EXPECT_EQ(lines.str(), "  [AIWorker] Warmup done (0 iters each)\n  [AIWorker] Warmup done (2 iters each)\n");
    EXPECT_EQ(worker->pairs_processed(), 0);
    EXPECT_EQ(worker->avg_espcn_ms(), 0.0);
    EXPECT_EQ(worker->avg_rife_ms(), 0.0);
    EXPECT_EQ(worker->avg_total_ms(), 0.0);
}

TEST_F(WorkerTest, StopBeforeStartReturnsAtOnce) {
    auto worker = make_worker();
    const double start = pipeline_now();
    worker->stop();
    EXPECT_LT(pipeline_now() - start, 0.1);
    EXPECT_FALSE(worker->thread_alive());
}

// Results until the one for frame `fid` (earlier ones may have been replaced in the slot).
std::optional<AIResult> wait_result_for(AIResultSlot& slot, int64_t fid) {
    for (;;) {
        std::optional<AIResult> r = wait_result(slot);
        if (!r || r->pair_id >= fid) return r;
    }
}

// Pushes frames one at a time, each `gap` seconds of capture time after the one before, and
// collects the result of each before the next is pushed.
std::vector<AIResult> feed_one_by_one(CaptureRingBuffer& ring, AIResultSlot& slot, int frames, double gap) {
    std::vector<AIResult> results;
    const double t0 = 1000.0;
    for (int i = 0; i < frames; ++i) {
        ring.push(moving_frame(i), t0 + gap * i);
        std::optional<AIResult> r = wait_result_for(slot, ring.frame_counter());
        if (!r) break;
        results.push_back(std::move(*r));
    }
    return results;
}

TEST_F(WorkerTest, EveryFrameIsUpscaledOnceAndPairedWithTheOneBefore) {
    auto worker = make_worker();
    worker->start();
    const int frames = 5;
    // Frames a second apart in capture time: the worker is never behind, whatever the machine.
    const std::vector<AIResult> results = feed_one_by_one(*ring, *slot, frames, 1.0);
    worker->stop();
    ASSERT_EQ(results.size(), size_t(frames));
    for (int i = 0; i < frames; ++i) {
        const AIResult& r = results[size_t(i)];
        EXPECT_EQ(r.pair_id, 1 + i);
        ASSERT_TRUE(r.upscaled1);
        EXPECT_EQ(r.upscaled1->size(), cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H));
        EXPECT_EQ(r.lr1->size(), cv::Size(FLOW_W, FLOW_H));
        if (i == 0) {
            // The first frame has no predecessor: upscaled alone, no flow.
            EXPECT_EQ(r.older_id, -1);
            EXPECT_FALSE(r.upscaled0);
            EXPECT_TRUE(r.steps.empty());
            EXPECT_FALSE(r.flow);
            continue;
        }
        const AIResult& previous = results[size_t(i - 1)];
        EXPECT_EQ(r.older_id, r.pair_id - 1);
        // On the fixed path the display loop makes the generated frames.
        for (const FlowStep& step : r.steps) EXPECT_FALSE(step.generated);
        // A hit re-uses the very images the previous result carried as its newer frame.
        EXPECT_EQ(r.upscaled0, previous.upscaled1);
        EXPECT_EQ(r.lr0, previous.lr1);
        EXPECT_NE(r.upscaled0, r.upscaled1);
        ASSERT_EQ(r.steps.size(), 1u);
        EXPECT_EQ(r.steps[0].t, 0.5);
        EXPECT_EQ(r.flow, r.steps[0].flow);
        EXPECT_EQ(r.mask, r.steps[0].mask);
        EXPECT_EQ(r.flow->shape(), (std::vector<int64_t>{1, 4, FLOW_H, FLOW_W}));
        EXPECT_EQ(r.mask->shape(), (std::vector<int64_t>{1, 1, FLOW_H, FLOW_W}));
    }
    EXPECT_EQ(worker->cache_hits(), frames - 1);
    EXPECT_EQ(worker->cache_misses(), 1);
    EXPECT_EQ(worker->flow_pairs(), frames - 1);
    EXPECT_EQ(worker->upscale_only_frames(), 1);
    EXPECT_GT(worker->avg_espcn_ms(), 0.0);
    EXPECT_GT(worker->avg_rife_ms(), 0.0);
    // A pair's total contains its flow estimate (both windows hold the same pairs).
    EXPECT_GE(worker->avg_total_ms(), worker->avg_rife_ms());
}

TEST_F(WorkerTest, OneFrameBehindItCatchesUpInOrderFurtherBehindItGoesOnWithTheNewest) {
    auto worker = make_worker();
    // Two frames before the worker looks: it takes them in order, the second paired with the first.
    ring->push(moving_frame(0), pipeline_now());
    ring->push(moving_frame(1), pipeline_now());
    worker->start();
    std::optional<AIResult> r = wait_result_for(*slot, 2);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->pair_id, 2);
    EXPECT_EQ(r->older_id, 1);
    EXPECT_EQ(r->steps.size(), 1u);
    worker->stop();
    EXPECT_EQ(worker->cache_hits(), 1);
    EXPECT_EQ(worker->cache_misses(), 1);

    // Three more: frames 3 and 4 are never upscaled; 5 pairs with 2, which is no neighbour, so
    // there is no flow and the pair counts as a miss.
    for (int i = 2; i < 5; ++i) ring->push(moving_frame(i), pipeline_now());
    worker->start();
    r = wait_result_for(*slot, 5);
    worker->stop();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->pair_id, 5);
    EXPECT_EQ(r->older_id, 2);
    EXPECT_TRUE(r->steps.empty());
    EXPECT_FALSE(r->upscaled0);
    EXPECT_EQ(worker->pairs_processed(), 3);
    EXPECT_EQ(worker->cache_hits(), 1);
    EXPECT_EQ(worker->cache_misses(), 2);
}

TEST_F(WorkerTest, AFrameIsProcessedOnce) {
    auto worker = make_worker();
    worker->start();
    ring->push(moving_frame(0), pipeline_now());
    ASSERT_TRUE(wait_result(*slot).has_value());
    pipeline_sleep(0.1);  // the worker sleeps on the ring; nothing new
    EXPECT_FALSE(slot->get().has_value());
    EXPECT_EQ(worker->pairs_processed(), 1);
    worker->stop();
}

// What the worker makes of frames fed one by one, `gap` seconds apart, under a setting.
struct PacingCase {
    const char* name;
    bool flow_wanted;
    int multiplier;
    double flow_delay;  // seconds the flow step sleeps
    double gap;         // capture time between frames
    // Expected moments of each result's flow steps, from the second frame on.
    std::vector<std::vector<double>> steps;
};

class WorkerPacing : public WorkerTest, public ::testing::WithParamInterface<PacingCase> {};

TEST_P(WorkerPacing, StepsOfEachPair) {
    const PacingCase& c = GetParam();
    AIWorkerSettings settings = fixed_path();
    settings.test_flow_delay = c.flow_delay;
    auto worker = make_worker(true, true, 0, settings);
    worker->set_flow_wanted(c.flow_wanted);
    worker->set_multiplier(c.multiplier);
    worker->start();
    const std::vector<AIResult> results = feed_one_by_one(*ring, *slot, int(c.steps.size()) + 1, c.gap);
    worker->stop();
    ASSERT_EQ(results.size(), c.steps.size() + 1);
    int64_t with_flow = 0;
    for (size_t i = 1; i < results.size(); ++i) {
        std::vector<double> moments;
        for (const FlowStep& step : results[i].steps) moments.push_back(step.t);
        EXPECT_EQ(moments, c.steps[i - 1]) << "frame " << results[i].pair_id;
        EXPECT_EQ(results[i].older_id, results[i].pair_id - 1);
        with_flow += moments.empty() ? 0 : 1;
    }
    EXPECT_EQ(worker->flow_pairs(), with_flow);
    EXPECT_EQ(worker->cache_hits(), int64_t(c.steps.size())) << "every frame after the first re-uses its predecessor";
}

INSTANTIATE_TEST_SUITE_P(
    Worker, WorkerPacing,
    ::testing::Values(
        // The display makes no generated frames: nothing but upscales.
        PacingCase{"NoFlowWhileNotWanted", false, 2, 0.0, 1.0, {{}, {}, {}}},
        // 3x once the flow's run time is known and fits a (1 s) frame interval; the first
        // pair has no measurement yet and makes one step.
        PacingCase{"ThreeTimesWhenItFits", true, 3, 0.0, 1.0, {{0.5}, {1.0 / 3, 2.0 / 3}, {1.0 / 3, 2.0 / 3}}},
        PacingCase{"FourTimesWhenItFits", true, 4, 0.0, 1.0, {{0.5}, {0.25, 0.5, 0.75}}},
        // A pair takes longer than the 700 ms between frames (1 s of flow): the frame after a
        // pair with flow would wait 300 ms behind it and is only upscaled; the one after that
        // starts on time (a slow or loaded machine, or a sanitizer, may add up to about 370 ms
        // to a frame's upscale and flow before that changes).
        PacingCase{"ASlowPairMakesEverySecondFrameUpscaleOnly", true, 2, 1.0, 0.7, {{0.5}, {}, {0.5}, {}, {0.5}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerTest, ThreadsAreNamedAIWorkerAndAIFlow) {
    auto worker = make_worker();
    worker->start();
    const auto names = [] {
        std::vector<std::string> out;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            out.push_back(name);
        }
        return out;
    };
    bool found = false;
    for (int i = 0; i < 100 && !found; ++i) {
        const auto all = names();
        found = std::find(all.begin(), all.end(), "AIWorker") != all.end() &&
                std::find(all.begin(), all.end(), "AIFlow") != all.end();
        if (!found) pipeline_sleep(0.01);
    }
    EXPECT_TRUE(found) << "the worker thread and its flow helper are named";
    EXPECT_TRUE(worker->thread_alive());
    worker->stop();
    EXPECT_FALSE(worker->thread_alive());
}

// The result equals what the chain of steps gives when run by hand on a separate session pair.
class WorkerChain : public WorkerTest, public ::testing::WithParamInterface<std::tuple<bool, FlowBackend>> {};

TEST_P(WorkerChain, ResultIsTheUpscaleAndFlowOfThePair) {
    const bool simulate = std::get<0>(GetParam());
    AIWorkerSettings settings = fixed_path();
    settings.flow_backend = std::get<1>(GetParam());
    auto worker = make_worker(simulate, true, 0, settings);
    const ImageHandle f0 = moving_frame(0), f1 = moving_frame(1);
    worker->start();
    ring->push(f0, pipeline_now());
    ASSERT_TRUE(wait_result_for(*slot, 1).has_value());
    ring->push(f1, pipeline_now());
    const auto r = wait_result_for(*slot, 2);
    worker->stop();
    ASSERT_TRUE(r.has_value());

    const SessionSettings options{SessionOptionsKind::Worker, settings.intra_op_threads, settings.allow_spinning};
    InferenceSession espcn(base_path(ESPCN_ONNX), options, cpu_only_providers());
    // The model file of the chosen backend (the flow network, the hybrid's refinement; none for DIS).
    std::shared_ptr<InferenceSession> flow_session;
    if (const char* file = flow_backend_model_file(settings.flow_backend))
        flow_session = std::make_shared<InferenceSession>(base_path(file), options, cpu_only_providers());
    const auto resized = [](const cv::Mat& m, int w, int h) {
        cv::Mat out;
        cv::resize(m, out, cv::Size(w, h), 0, 0, cv::INTER_AREA);
        return out;
    };
    const auto upscale = [&](const cv::Mat& frame) {
        const cv::Mat game = simulate ? resized(frame, UPSCALE_OUT_W, UPSCALE_OUT_H) : frame;
        const Tensor in = turbo->preprocess(resized(game, UPSCALE_IN_W, UPSCALE_IN_H));
        return turbo->postprocess(espcn.run({{espcn.input_names()[0], &in}}).at(0));
    };
    const auto same = [](const cv::Mat& a, const cv::Mat& b) {
        return a.size() == b.size() && cv::norm(a, b, cv::NORM_INF) == 0;
    };
    const cv::Mat up0 = upscale(*f0), up1 = upscale(*f1);
    EXPECT_TRUE(same(*r->upscaled0, up0));
    EXPECT_TRUE(same(*r->upscaled1, up1));
    // The flow is estimated between the frames themselves reduced to flow size.
    const auto game = [&](const cv::Mat& frame) { return simulate ? resized(frame, UPSCALE_OUT_W, UPSCALE_OUT_H) : frame; };
    const cv::Mat lr0 = resized(game(*f0), FLOW_W, FLOW_H), lr1 = resized(game(*f1), FLOW_W, FLOW_H);
    EXPECT_TRUE(same(*r->lr0, lr0));
    EXPECT_TRUE(same(*r->lr1, lr1));
    const Tensor t0 = turbo->preprocess(lr0), t1 = turbo->preprocess(lr1);
    // The flow of the chosen backend, static content held still, exactly as a caller gets it.
    const FlowEstimate flow = make_flow_estimator(settings.flow_backend, flow_session)->estimate({lr0, t0}, {lr1, t1}, 0.5f);
    ASSERT_EQ(r->flow->shape(), flow.flow.shape());
    ASSERT_EQ(r->mask->shape(), flow.mask.shape());
    EXPECT_TRUE(std::equal(flow.flow.data(), flow.flow.data() + flow.flow.size(), r->flow->data()));
    EXPECT_TRUE(std::equal(flow.mask.data(), flow.mask.data() + flow.mask.size(), r->mask->data()));
}

INSTANTIATE_TEST_SUITE_P(Modes, WorkerChain,
                         ::testing::Combine(::testing::Values(true, false),
                                            ::testing::Values(FlowBackend::Model, FlowBackend::Dis,
                                                              FlowBackend::Hybrid)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Simulate" : "Real") + "_" +
                                    flow_backend_name(std::get<1>(info.param));
                         });

TEST_F(WorkerTest, AFileThatIsNoModelFailsConstructionWithTheRuntimesMessage) {
    const test::TempDir dir("qex-worker");
    const std::string bogus = (dir / "qex_not_a_model.onnx").string();
    { std::ofstream(bogus) << "this is not an ONNX model\n"; }
    // The runtime's words for the same bytes, after the file's name.
    std::string runtime_message;
    try {
        const std::string bytes = "this is not an ONNX model\n";
        Ort::Session(ort_env(), bytes.data(), bytes.size(), Ort::SessionOptions{});
    } catch (const Ort::Exception& e) {
        runtime_message = "Load model from " + bogus + " failed: " + e.what();
    }
    ASSERT_FALSE(runtime_message.empty());
    for (bool espcn : {true, false}) {
        AIWorkerSettings settings = model_flow();
        (espcn ? settings.espcn_path : settings.rife_path) = bogus;
        try {
            make_worker(true, true, 0, settings);
            ADD_FAILURE() << "construction succeeded";
        } catch (const Ort::Exception& e) {
            EXPECT_EQ(std::string(e.what()), runtime_message);
        }
    }
}

TEST_F(WorkerTest, AFailureInsideTheThreadEndsOnlyThatThreadAndIsReported) {
    auto worker = make_worker();
    ::testing::internal::CaptureStderr();
    worker->start();
    // Single-channel frames are no BgrImage: the conversion refuses them inside the thread.
    ring->push(std::make_shared<const cv::Mat>(540, 960, CV_8UC1, cv::Scalar(7)), pipeline_now());
    ring->push(std::make_shared<const cv::Mat>(540, 960, CV_8UC1, cv::Scalar(9)), pipeline_now());
    for (int i = 0; i < 1000 && worker->thread_alive(); ++i) pipeline_sleep(0.01);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(worker->thread_alive());
    EXPECT_EQ(err.rfind("Exception in thread AIWorker: ", 0), 0u) << err;
    EXPECT_FALSE(slot->get().has_value());
    // The rest of the pipeline goes on: the ring still takes frames.
    ring->push(moving_frame(0), pipeline_now());
    EXPECT_EQ(ring->frame_counter(), 3);
    const double start = pipeline_now();
    worker->stop();
    EXPECT_LT(pipeline_now() - start, 0.5);
}

// A core whose postprocess blocks until the test opens the gate: it holds the worker inside a
// pair for as long as the test wants. It also tells when the upscaler's input has been made (the
// model run starts right after).
class GatedCore : public FrameCore {
public:
    explicit GatedCore(std::shared_ptr<FrameCore> inner) : _inner(std::move(inner)) {}
    bool available() const override { return _inner->available(); }
    void init_context(int w, int h, int fw, int fh) override { _inner->init_context(w, h, fw, fh); }
    void cleanup() override { _inner->cleanup(); }
    RgbTensor preprocess(const cv::Mat& image) override {
        RgbTensor tensor = _inner->preprocess(image);
        if (image.size() == cv::Size(UPSCALE_IN_W, UPSCALE_IN_H)) {
            std::lock_guard lock(_m);
            _upscaler_input_made = true;
            _cv.notify_all();
        }
        return tensor;
    }
    cv::Mat postprocess(const Tensor& tensor) override {
        std::unique_lock lock(_m);
        _entered = true;
        _cv.notify_all();
        _cv.wait(lock, [this] { return _open; });
        return _inner->postprocess(tensor);
    }
    cv::Mat warp(const cv::Mat& a, const cv::Mat& b, const FlowField& f, const BlendMask& m, cv::Size s) override {
        return _inner->warp(a, b, f, m, s);
    }
    cv::Mat warp_full(const cv::Mat& a, const cv::Mat& b, const FlowField& f, const BlendMask& m) override {
        return _inner->warp_full(a, b, f, m);
    }
    bool is_duplicate(const cv::Mat& a, const cv::Mat& b, int s, int t, double c) override {
        return _inner->is_duplicate(a, b, s, t, c);
    }
    void wait_entered() {
        std::unique_lock lock(_m);
        _cv.wait(lock, [this] { return _entered; });
    }
    void wait_upscaler_input() {
        std::unique_lock lock(_m);
        _cv.wait(lock, [this] { return _upscaler_input_made; });
    }
    void open() {
        std::lock_guard lock(_m);
        _open = true;
        _cv.notify_all();
    }

private:
    std::shared_ptr<FrameCore> _inner;
    std::mutex _m;
    std::condition_variable _cv;
    bool _entered = false;
    bool _open = false;
    bool _upscaler_input_made = false;
};

TEST_F(WorkerTest, StopGivesUpAfterThreeSecondsAndTheThreadKeepsWhatItUses) {
    auto gated = std::make_shared<GatedCore>(turbo);
    auto worker = std::make_unique<AIWorker>(0, ring, slot, gated, true, true, fixed_path(), lines);
    worker->start();
    ring->push(moving_frame(0), pipeline_now());
    ring->push(moving_frame(1), pipeline_now());
    gated->wait_entered();  // the worker is inside its first pair now

    const double start = pipeline_now();
    worker->stop();
    const double waited = pipeline_now() - start;
    EXPECT_GE(waited, AIWorker::STOP_WAIT_SECONDS * 0.99);
    EXPECT_LT(waited, AIWorker::STOP_WAIT_SECONDS + 2.0);
    EXPECT_TRUE(worker->thread_alive());

    // Everybody else lets go of the worker, the ring, the slot and the core; the thread still
    // holds them, finishes its pair, publishes it and ends at its next test of the stop flag.
    std::weak_ptr<AIResultSlot> slot_alive = slot;
    std::weak_ptr<FrameCore> core_alive = gated;
    worker.reset();
    ring.reset();
    slot.reset();
    turbo.reset();
    auto opener = gated;
    gated.reset();
    EXPECT_FALSE(slot_alive.expired());
    opener->open();
    opener.reset();
    for (int i = 0; i < 1000 && !(slot_alive.expired() && core_alive.expired()); ++i) pipeline_sleep(0.01);
    EXPECT_TRUE(slot_alive.expired());
    EXPECT_TRUE(core_alive.expired());
}

// stop() cancels a model run in progress: the worker is inside the run of an upscaler of 3 000
// convolution layers, minutes of work in steps of about a tenth of a second; the run ends at the
// runtime's next step, the thread ends within the bounded wait (a run left to its end would
// outlast it by minutes and the thread would be let go) and nothing is published.
TEST_F(WorkerTest, StopCancelsAModelRunInProgress) {
    const test::TempDir dir("qex-slow-upscaler");
    const std::string file = (dir / "slow_upscaler.onnx").string();
    std::ofstream(file, std::ios::binary) << onnx_test::upscaler_of_many_layers(3000, 64);
    AIWorkerSettings settings = fixed_path();
    settings.espcn_path = file;
    settings.espcn_contract = upscaler_contract();
    settings.flow_backend = FlowBackend::Dis;
    auto gated = std::make_shared<GatedCore>(turbo);
    gated->open();  // a run that ends is converted at once
    AIWorker worker(0, ring, slot, gated, true, true, settings, lines);
    worker.start();
    ring->push(moving_frame(0), pipeline_now());
    gated->wait_upscaler_input();
    pipeline_sleep(0.5);  // well into the run (a few layers)

    EXPECT_TRUE(worker.stop()) << "the run went on and the worker was let go";
    EXPECT_FALSE(worker.thread_alive());
    EXPECT_FALSE(slot->get().has_value()) << "the cancelled run published a result";
}

// The game path: the shown frame is the captured frame itself (the same image, not a copy)
// while the window covers no more than its size, the flow runs at the size chosen from the
// frame's (1280 x 720 -> 640 x 360), and the pair's older frame is the frame shown before.
TEST_F(WorkerTest, GamePathShowsTheCapturedFrameItselfWithTheFlowAtItsChosenSize) {
    AIWorkerSettings settings;
    settings.frame_path = FramePath::Game;
    settings.flow_backend = FlowBackend::Dis;
    // One warp thread: the native library's second one is a C11 thread, which ThreadSanitizer
    // does not see start (its own accesses would crash it), and this case runs under it too.
    turbo->set_warp_full_threads(1);
    auto worker = make_worker(true, true, 0, settings);
    EXPECT_EQ(worker->frame_path(), FramePath::Game);
    worker->start();
    const ImageHandle f0 = moving_frame(0), f1 = moving_frame(1);
    ring->push(f0, 1000.0);
    const auto r0 = wait_result_for(*slot, 1);
    ring->push(f1, 1001.0);
    const auto r1 = wait_result_for(*slot, 2);
    worker->stop();
    ASSERT_TRUE(r0 && r1);
    EXPECT_EQ(r0->upscaled1, f0);
    EXPECT_EQ(r1->upscaled1, f1);
    EXPECT_EQ(r1->upscaled0, f0);
    ASSERT_TRUE(r1->lr1 && r1->flow && r1->mask);
    const cv::Size flow = flow_size_for(f1->size());
    EXPECT_LT(flow.height, f1->rows);
    EXPECT_EQ(r1->lr1->size(), flow);
    cv::Mat lr1;
    cv::resize(*f1, lr1, flow, 0, 0, cv::INTER_AREA);
    EXPECT_EQ(cv::norm(*r1->lr1, lr1, cv::NORM_INF), 0.0);
    EXPECT_EQ(r1->flow->shape(), (std::vector<int64_t>{1, 4, flow.height, flow.width}));
    EXPECT_EQ(r1->mask->shape(), (std::vector<int64_t>{1, 1, flow.height, flow.width}));
    // Above 960 x 540 the worker made the generated frame, exactly as the display loop would
    // make it; the first frame, without a pair, has none.
    EXPECT_TRUE(r0->steps.empty());
    EXPECT_TRUE(worker->makes_generated_frames());
    ASSERT_EQ(r1->steps.size(), 1u);
    ASSERT_TRUE(r1->steps.front().generated);
    const cv::Mat expected = generate_frame(*turbo, *r1, r1->steps.front(), true);
    EXPECT_EQ(cv::norm(*r1->steps.front().generated, expected, cv::NORM_INF), 0.0);
    EXPECT_GT(worker->avg_synthesis_ms(), 0.0);
}

// The worker's DIS estimator follows the frames' size: the finest level and patch spacing the
// frame path chooses for it (level 0 at 1280 x 720, level 0 with wider patches at 1920 x 1080,
// level 1 at 960 x 540), made again when frames of another size come; a level set in the
// settings holds for every size.
TEST_F(WorkerTest, GamePathMakesTheFlowAtTheFinestDisLevelChosenForTheFramesSize) {
    turbo->set_warp_full_threads(1);  // as above
    const cv::Size sizes[] = {{1280, 720}, {1920, 1080}, {960, 540}, {1280, 720}};
    for (const int set : {-1, 1}) {
        AIWorkerSettings settings;
        settings.frame_path = FramePath::Game;
        settings.flow_backend = FlowBackend::Dis;
        settings.flow_options.dis_finest_scale = set;
        auto worker = make_worker(true, true, 0, settings);
        EXPECT_EQ(worker->dis_finest_scale(), set);
        worker->start();
        int64_t fid = 0;
        for (const cv::Size size : sizes) {
            // Two frames of the size: a pair, whose flow ran with the estimator chosen for it.
            for (int i = 0; i < 2; ++i, ++fid) {
                ring->push(moving_frame(int(fid), size), 1000.0 + double(fid));
                ASSERT_TRUE(wait_result_for(*slot, fid + 1)) << size;
            }
            const int chosen = set >= 0 ? set : dis_finest_scale_on(FramePath::Game, size, FlowBackend::Dis);
            EXPECT_EQ(worker->dis_finest_scale(), chosen) << size << " set " << set;
            EXPECT_EQ(worker->dis_patch_stride(), dis_patch_stride_on(FramePath::Game, size, FlowBackend::Dis)) << size;
        }
        worker->stop();
    }
    // The cases differ.
    EXPECT_EQ(dis_finest_scale_on(FramePath::Game, {1280, 720}, FlowBackend::Dis), 0);
    EXPECT_EQ(dis_finest_scale_on(FramePath::Game, {960, 540}, FlowBackend::Dis), 1);
    EXPECT_EQ(dis_patch_stride_on(FramePath::Game, {1280, 720}, FlowBackend::Dis), -1);
    EXPECT_EQ(dis_patch_stride_on(FramePath::Game, {1920, 1080}, FlowBackend::Dis), GAME_WIDE_PATCH_STRIDE);
}

// At 960 x 540 and below the display loop makes the generated frames itself.
TEST_F(WorkerTest, GamePathLeavesTheGeneratedFramesOfSmallFramesToTheDisplay) {
    AIWorkerSettings settings;
    settings.frame_path = FramePath::Game;
    settings.flow_backend = FlowBackend::Dis;
    auto worker = make_worker(true, true, 0, settings);
    worker->start();
    ring->push(moving_frame(0, {960, 540}), 1000.0);
    ASSERT_TRUE(wait_result_for(*slot, 1));
    ring->push(moving_frame(1, {960, 540}), 1001.0);
    const auto r1 = wait_result_for(*slot, 2);
    worker->stop();
    ASSERT_TRUE(r1);
    ASSERT_EQ(r1->steps.size(), 1u);
    EXPECT_FALSE(r1->steps.front().generated);
    EXPECT_FALSE(worker->makes_generated_frames());
}

// Where the window covers more than the frame, the network upscales the frame at its own size
// (640 x 360 -> 1280 x 720, exactly the any-size file's output), fitted to a covered area that
// is not twice the frame; a change of the covered size starts a new pair instead of pairing
// frames of two sizes.
TEST_F(WorkerTest, GamePathUpscalesAtTheFramesSizeWhereTheWindowCoversMore) {
    AIWorkerSettings settings;
    settings.frame_path = FramePath::Game;
    settings.flow_backend = FlowBackend::Dis;
    turbo->set_warp_full_threads(1);  // as above
    auto worker = make_worker(true, true, 0, settings);
    worker->set_covered_size({1280, 720});
    worker->start();
    const ImageHandle f0 = moving_frame(0, {640, 360}), f1 = moving_frame(1, {640, 360}), f2 = moving_frame(2, {640, 360});
    ring->push(f0, 1000.0);
    const auto r0 = wait_result_for(*slot, 1);
    ring->push(f1, 1001.0);
    const auto r1 = wait_result_for(*slot, 2);
    worker->set_covered_size({1000, 500});
    ring->push(f2, 1002.0);
    const auto r2 = wait_result_for(*slot, 3);
    worker->stop();
    ASSERT_TRUE(r0 && r1 && r2);

    const std::string file = base_path(ESPCN_ANYSIZE_ONNX);
    Upscaler upscaler(std::make_shared<InferenceSession>(file, SessionSettings{SessionOptionsKind::Worker, 2, false},
                                                         cpu_only_providers()),
                      file);
    EXPECT_EQ(cv::norm(*r1->upscaled1, upscaler.enlarge(*f1, *turbo), cv::NORM_INF), 0.0);
    EXPECT_EQ(r1->upscaled0, r0->upscaled1);
    EXPECT_EQ(r1->lr1->size(), flow_size_for(f1->size()));
    ASSERT_FALSE(r1->steps.empty());
    EXPECT_EQ(r2->upscaled1->size(), cv::Size(1000, 500));
    EXPECT_EQ(cv::norm(*r2->upscaled1, fit_to_cover(upscaler.enlarge(*f2, *turbo), {1000, 500}), cv::NORM_INF), 0.0);
    EXPECT_FALSE(r2->upscaled0) << "frames shown at two sizes were paired";
    EXPECT_TRUE(r2->steps.empty());
}

// Which network enlarges each of four 320 x 180 frames under a 1000 x 500 window, by the choice
// asked for and the frames' spacing in capture time. A second apart every run fits the budget
// (half the interval); 0.1 ms apart none does. With Auto on the CPU the lite network takes the
// first frame (no interval known yet), the full one is then timed once at this size and keeps
// the frames where it fits; where it does not, the lite one takes them until it too is over
// budget, and then the frames are enlarged bicubically. Every result is fitted to the covered
// area, and each frame is exactly what its network (or INTER_CUBIC) makes of it.
TEST_F(WorkerTest, GamePathChoosesTheNetworkByItsMeasuredTimeAndGoesBicubicWhereNoneFits) {
    struct Case {
        UpscalerChoice choice;
        double gap;
        std::vector<const char*> used;  // per frame: "full", "lite" or "bicubic"
    };
    const std::vector<Case> cases = {
        {UpscalerChoice::Auto, 1.0, {"lite", "full", "full", "full"}},
        {UpscalerChoice::Auto, 1e-4, {"lite", "full", "lite", "bicubic"}},
        {UpscalerChoice::Full, 1.0, {"full", "full", "full", "full"}},
        {UpscalerChoice::Full, 1e-4, {"full", "bicubic", "bicubic", "bicubic"}},
        {UpscalerChoice::Lite, 1.0, {"lite", "lite", "lite", "lite"}},
        {UpscalerChoice::Lite, 1e-4, {"lite", "bicubic", "bicubic", "bicubic"}},
    };
    const auto load = [](const char* model) {
        const std::string file = base_path(model);
        return Upscaler(std::make_shared<InferenceSession>(file, SessionSettings{SessionOptionsKind::Worker, 2, false},
                                                           cpu_only_providers()),
                        file);
    };
    Upscaler full = load(ESPCN_ANYSIZE_ONNX);
    Upscaler lite = load(ESPCN_LITE_ANYSIZE_ONNX);
    const cv::Size covered(1000, 500);
    for (const Case& c : cases) {
        const std::string label = std::string(upscaler_choice_name(c.choice)) + ", frames " + std::to_string(c.gap) + " s apart";
        AIWorkerSettings settings;
        settings.frame_path = FramePath::Game;
        settings.flow_backend = FlowBackend::Dis;
        settings.upscaler = c.choice;
        ring = std::make_shared<CaptureRingBuffer>();
        slot = std::make_shared<AIResultSlot>();
        auto worker = make_worker(true, true, 0, settings);
        EXPECT_EQ(worker->has_lite_upscaler(), c.choice != UpscalerChoice::Full) << label;
        worker->set_covered_size(covered);
        worker->start();
        int64_t lite_count = 0, network_count = 0;
        for (int i = 0; i < 4; ++i) {
            const ImageHandle frame = moving_frame(i, {320, 180});
            ring->push(frame, 1000.0 + c.gap * i);
            std::optional<AIResult> r = wait_result_for(*slot, ring->frame_counter());
            ASSERT_TRUE(r) << label;
            ASSERT_EQ(r->upscaled1->size(), covered) << label;
            const std::string used = c.used[i];
            cv::Mat expected;
            if (used == "bicubic") cv::resize(*frame, expected, cv::Size(640, 360), 0, 0, cv::INTER_CUBIC);
            else expected = (used == "lite" ? lite : full).enlarge(*frame, *turbo);
            EXPECT_EQ(cv::norm(*r->upscaled1, fit_to_cover(expected, covered), cv::NORM_INF), 0.0) << label << ", frame " << i;
            EXPECT_EQ(worker->upscaler_in_use(), used) << label << ", frame " << i;
            lite_count += used == "lite";
            network_count += used != "bicubic";
        }
        worker->stop();
        EXPECT_EQ(worker->network_upscales(), network_count) << label;
        EXPECT_EQ(worker->lite_upscales(), lite_count) << label;
        EXPECT_EQ(worker->bicubic_upscales(), 4 - network_count) << label;
    }
}

// Without the lite network's file, Auto goes on with the full network (and says so); Lite
// cannot, and the worker is not made.
TEST_F(WorkerTest, GamePathWithoutTheLiteFileUsesTheFullNetworkUnlessTheLiteOneIsAsked) {
    AIWorkerSettings settings;
    settings.frame_path = FramePath::Game;
    settings.flow_backend = FlowBackend::Dis;
    settings.lite_espcn_path = (std::filesystem::temp_directory_path() / "no_such_lite_upscaler.onnx").string();
    auto worker = make_worker(true, true, 0, settings);
    EXPECT_FALSE(worker->has_lite_upscaler());
    EXPECT_NE(lines.str().find("No lite upscaler"), std::string::npos) << lines.str();
    worker->set_covered_size({640, 360});
    worker->start();
    ring->push(moving_frame(0, {320, 180}), 1000.0);
    ASSERT_TRUE(wait_result_for(*slot, 1));
    worker->stop();
    EXPECT_EQ(worker->upscaler_in_use(), "full");
    settings.upscaler = UpscalerChoice::Lite;
    EXPECT_ANY_THROW(make_worker(true, true, 0, settings));
}

}  // namespace
}  // namespace qex
