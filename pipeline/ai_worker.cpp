#include "pipeline/ai_worker.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "core/random_inputs.hpp"
#include "core/session_factory.hpp"
#include "core/sliding_window.hpp"
#include "core/upscaler.hpp"
#include "pipeline/pipeline_clock.hpp"
#include "platform/thread_name.hpp"

namespace qex {

namespace {

constexpr double MS_PER_SECOND = 1000.0;
constexpr float MIDPOINT = 0.5f;
const std::vector<std::string> NO_PROVIDERS;

cv::Mat reduced(const cv::Mat& image, int w, int h) {
    cv::Mat out;
    cv::resize(image, out, cv::Size(w, h), 0.0, 0.0, cv::INTER_AREA);
    return out;
}

// The six values of one processed pair, in AIResult order.
struct PairOutput {
    ImageHandle upscaled0, upscaled1, lr0, lr1;
    TensorHandle flow, mask;
};

}  // namespace

// Everything the worker thread touches. The thread holds its own shared handle to it, so a
// thread that outlives stop() never sees it released.
struct AIWorker::State {
    std::shared_ptr<CaptureRingBuffer> ring;
    std::shared_ptr<AIResultSlot> result_slot;
    std::shared_ptr<FrameCore> turbo;
    bool simulate_mode = true;

    std::shared_ptr<InferenceSession> espcn_session;
    std::unique_ptr<Upscaler> upscaler;  // over espcn_session, in the form its file has
    std::shared_ptr<InferenceSession> rife_session;  // FlowBackend::Model only
    std::unique_ptr<FlowEstimator> flow;

    std::atomic<bool> _stop{false};

    // Worker thread only.
    int64_t _last_pair_id = -1;
    ImageHandle _prev_bgr1_ref;
    ImageHandle _prev_upscaled1;

    // Guarded by stats_lock.
    mutable std::mutex stats_lock;
    int64_t _cache_hits = 0;
    int64_t _cache_misses = 0;
    SlidingWindow _espcn_times{TIMING_WINDOW};
    SlidingWindow _rife_times{TIMING_WINDOW};
    SlidingWindow _total_times{TIMING_WINDOW};

    // Completion of the current thread, for the bounded wait in stop().
    mutable std::mutex done_lock;
    std::condition_variable done_cv;
    bool thread_started = false;
    bool thread_done = true;

    ImageHandle _upscale_one(const cv::Mat& frame) {
        return std::make_shared<const cv::Mat>(upscaler->upscale(frame, *turbo));
    }

    // The flow input of an upscaled frame and the low-resolution frame it was made from.
    std::pair<RgbTensor, ImageHandle> _prepare_rife_input(const cv::Mat& upscaled) {
        FlowInput in = flow_input_of(upscaled, *turbo, *flow);
        return {std::move(in.tensor), std::make_shared<const cv::Mat>(std::move(in.image))};
    }

    PairOutput _process_pair(const ImageHandle& bgr0, const ImageHandle& bgr1) {
        const double t_pair = pipeline_now();
        cv::Mat frame0 = *bgr0;
        cv::Mat frame1 = *bgr1;
        if (simulate_mode) {
            frame0 = reduced(*bgr0, UPSCALE_OUT_W, UPSCALE_OUT_H);
            frame1 = reduced(*bgr1, UPSCALE_OUT_W, UPSCALE_OUT_H);
        }

        const double t_upscale = pipeline_now();
        PairOutput out;
        // The cache is keyed on the image object itself; pixels are never compared.
        const bool hit = _prev_upscaled1 && bgr0 == _prev_bgr1_ref;
        out.upscaled0 = hit ? _prev_upscaled1 : _upscale_one(frame0);
        out.upscaled1 = _upscale_one(frame1);
        const double espcn_ms = (pipeline_now() - t_upscale) * MS_PER_SECOND;
        _prev_bgr1_ref = bgr1;
        _prev_upscaled1 = out.upscaled1;

        auto [tensor0, lr0] = _prepare_rife_input(*out.upscaled0);
        auto [tensor1, lr1] = _prepare_rife_input(*out.upscaled1);
        out.lr0 = std::move(lr0);
        out.lr1 = std::move(lr1);

        const double t_rife = pipeline_now();
        FlowEstimate estimate = flow->estimate({*out.lr0, tensor0}, {*out.lr1, tensor1}, MIDPOINT);
        const double now = pipeline_now();
        const double rife_ms = (now - t_rife) * MS_PER_SECOND;
        const double total_ms = (now - t_pair) * MS_PER_SECOND;
        out.flow = std::make_shared<const Tensor>(std::move(estimate.flow));
        out.mask = std::make_shared<const Tensor>(std::move(estimate.mask));

        std::lock_guard lock(stats_lock);
        ++(hit ? _cache_hits : _cache_misses);
        _espcn_times.push(espcn_ms);
        _rife_times.push(rife_ms);
        _total_times.push(total_ms);
        return out;
    }

    void _run() {
        while (!_stop.load()) {
            const std::optional<CapturePair> pair = ring->get_latest_pair();
            if (!pair) {
                pipeline_sleep(NO_PAIR_SLEEP);
                continue;
            }
            if (pair->pair_id == _last_pair_id) {
                pipeline_sleep(SAME_PAIR_SLEEP);
                continue;
            }
            _last_pair_id = pair->pair_id;
            PairOutput r = _process_pair(pair->bgr0, pair->bgr1);
            result_slot->put(std::move(r.upscaled0), std::move(r.upscaled1), std::move(r.lr0),
                             std::move(r.lr1), std::move(r.flow), std::move(r.mask), pair->pair_id);
        }
    }

    double mean_of(const SlidingWindow& window) const {
        std::lock_guard lock(stats_lock);
        return window.mean();
    }
};

AIWorker::AIWorker(int igpu_device_id, std::shared_ptr<CaptureRingBuffer> ring,
                   std::shared_ptr<AIResultSlot> result_slot, std::shared_ptr<FrameCore> turbo,
                   bool simulate_mode, bool cpu_inference, const AIWorkerSettings& settings,
                   std::ostream& out)
    : _state(std::make_shared<State>()), _out(&out) {
    State& s = *_state;
    s.ring = std::move(ring);
    s.result_slot = std::move(result_slot);
    s.turbo = std::move(turbo);
    s.simulate_mode = simulate_mode;
    if (!s.ring || !s.result_slot || !s.turbo) throw std::invalid_argument("AIWorker needs a ring, a result slot and a core");

    const SessionSettings options{SessionOptionsKind::Worker, settings.intra_op_threads, settings.allow_spinning};
    // A GPU that fails at start or in a run leaves its model on the CPU, with one line saying why.
    const CpuFallbackFn on_cpu_fallback = [&out](const std::string& reason) {
        out << "  [AIWorker] " << reason << std::endl;
    };
    const ProviderList providers = cpu_inference ? cpu_only_providers() : gpu_device_providers(igpu_device_id);
    const std::string label = cpu_inference ? "CPU" : gpu_device_label(igpu_device_id);

    s.espcn_session = std::make_shared<InferenceSession>(settings.espcn_path, options, providers, on_cpu_fallback);
    s.upscaler = std::make_unique<Upscaler>(s.espcn_session);
    out << "  [AIWorker] ESPCN x2 on " << s.espcn_session->providers().front() << " (" << label << ")\n";
    if (settings.flow_backend == FlowBackend::Model) {
        s.rife_session = std::make_shared<InferenceSession>(settings.rife_path, options, providers, on_cpu_fallback);
        out << "  [AIWorker] RIFE flow on " << s.rife_session->providers().front() << " (" << label << ")\n";
    }
    s.flow = make_flow_estimator(settings.flow_backend, s.rife_session, settings.flow_options);
    if (settings.flow_backend != FlowBackend::Model) out << "  [AIWorker] Flow: " << s.flow->description() << " on the CPU\n";
    out.flush();
}

AIWorker::~AIWorker() {
    stop();
}

void AIWorker::warmup(int n) {
    State& s = *_state;
    const Tensor espcn_input = random_uniform_tensor({1, 3, UPSCALE_IN_H, UPSCALE_IN_W});
    const std::string& espcn_name = s.espcn_session->input_names().at(0);
    for (int i = 0; i < n; ++i) s.espcn_session->run({{espcn_name, &espcn_input}});
    const cv::Mat flow_image = random_image(FLOW_H, FLOW_W);
    const Tensor flow_input = s.flow->reads_tensors() ? random_uniform_tensor({1, 3, FLOW_H, FLOW_W}) : Tensor{};
    for (int i = 0; i < n; ++i) s.flow->estimate({flow_image, flow_input}, {flow_image, flow_input}, MIDPOINT);
    *_out << "  [AIWorker] Warmup done (" << n << " iters each)" << std::endl;
}

void AIWorker::start() {
    {
        std::lock_guard lock(_state->done_lock);
        if (_state->thread_started && !_state->thread_done) throw std::logic_error("the AIWorker thread is still running");
        _state->thread_started = true;
        _state->thread_done = false;
    }
    if (_thread.joinable()) _thread.join();  // an earlier thread that has ended
    _state->_stop = false;
    _thread = std::thread(&AIWorker::thread_main, _state);
}

void AIWorker::stop() {
    _state->_stop = true;
    if (!_thread.joinable()) return;
    bool done;
    {
        std::unique_lock lock(_state->done_lock);
        done = _state->done_cv.wait_for(lock, std::chrono::duration<double>(STOP_WAIT_SECONDS),
                                        [this] { return _state->thread_done; });
    }
    if (done) {
        _thread.join();
    } else {
        _thread.detach();  // it keeps its own handle to the state and ends at its next stop test
    }
}

double AIWorker::avg_espcn_ms() const { return _state->mean_of(_state->_espcn_times); }
double AIWorker::avg_rife_ms() const { return _state->mean_of(_state->_rife_times); }
double AIWorker::avg_total_ms() const { return _state->mean_of(_state->_total_times); }

int64_t AIWorker::cache_hits() const {
    std::lock_guard lock(_state->stats_lock);
    return _state->_cache_hits;
}

int64_t AIWorker::cache_misses() const {
    std::lock_guard lock(_state->stats_lock);
    return _state->_cache_misses;
}

int64_t AIWorker::pairs_processed() const {
    std::lock_guard lock(_state->stats_lock);
    return _state->_cache_hits + _state->_cache_misses;
}

const std::vector<std::string>& AIWorker::espcn_providers() const { return _state->espcn_session->providers(); }
const std::vector<std::string>& AIWorker::rife_providers() const {
    return _state->rife_session ? _state->rife_session->providers() : NO_PROVIDERS;
}

FlowBackend AIWorker::flow_backend() const { return _state->flow->backend(); }

bool AIWorker::thread_alive() const {
    std::lock_guard lock(_state->done_lock);
    return _state->thread_started && !_state->thread_done;
}

void AIWorker::thread_main(std::shared_ptr<State> state) {
    set_current_thread_name(AIWorker::THREAD_NAME);
    try {
        state->_run();
    } catch (const std::exception& e) {
        std::cerr << "Exception in thread " << AIWorker::THREAD_NAME << ": " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Exception in thread " << AIWorker::THREAD_NAME << ": unknown error" << std::endl;
    }
    {
        std::lock_guard lock(state->done_lock);
        state->thread_done = true;
    }
    state->done_cv.notify_all();
}

}  // namespace qex
