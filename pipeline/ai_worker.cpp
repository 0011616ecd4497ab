// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/ai_worker.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <utility>


#include <opencv2/imgproc.hpp>

#include "core/area_reduction.hpp"
#include "core/random_inputs.hpp"
#include "core/session_factory.hpp"
#include "core/sliding_window.hpp"
#include "core/upscaler.hpp"
#include "pipeline/frame_generation.hpp"
#include "pipeline/pipeline_clock.hpp"
#include "pipeline/worker_schedule.hpp"
#include "platform/thread_name.hpp"

namespace qex {

namespace {

constexpr double MS_PER_SECOND = 1000.0;
constexpr float MIDPOINT = 0.5f;
constexpr size_t INTERVAL_KNOWN_AFTER = 2;  // gaps between neighbouring frames
const std::vector<std::string> NO_PROVIDERS;

// The moments between two frames that `multiplier` - 1 generated frames show: k / multiplier.
std::vector<double> timesteps_for(int multiplier) {
    std::vector<double> steps;
    for (int k = 1; k < multiplier; ++k) steps.push_back(double(k) / double(multiplier));
    return steps;
}

// A thread that runs one job at a time for the worker thread and hands back its failure.
class HelperThread {
public:
    explicit HelperThread(const char* name) : _thread([this, name] { loop(name); }) {}
    ~HelperThread() {
        {
            std::lock_guard lock(_lock);
            _quit = true;
        }
        _changed.notify_all();
        _thread.join();
    }
    HelperThread(const HelperThread&) = delete;
    HelperThread& operator=(const HelperThread&) = delete;

    void submit(std::function<void()> job) {
        {
            std::lock_guard lock(_lock);
            _job = std::move(job);
            _error = nullptr;
        }
        _changed.notify_all();
    }
    // Waits for the submitted job; rethrows its failure.
    void wait() {
        std::unique_lock lock(_lock);
        _changed.wait(lock, [this] { return !_job; });
        if (_error) std::rethrow_exception(std::exchange(_error, nullptr));
    }

private:
    void loop(const char* name) {
        set_current_thread_name(name);
        std::unique_lock lock(_lock);
        while (true) {
            _changed.wait(lock, [this] { return _quit || _job; });
            if (!_job) return;  // quit with nothing to do
            lock.unlock();
            std::exception_ptr error;
            try {
                _job();
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            _job = nullptr;
            _error = error;
            _changed.notify_all();
        }
    }

    std::mutex _lock;
    std::condition_variable _changed;
    std::function<void()> _job;
    std::exception_ptr _error;
    bool _quit = false;
    std::thread _thread;  // last: starts once the members above exist
};

}  // namespace

std::string upscaler_path_for(const AIWorkerSettings& settings) {
    if (!settings.espcn_path.empty()) return settings.espcn_path;
    return preferred_upscaler_path(settings.frame_path == FramePath::Game);
}

// Everything the worker thread touches. The thread holds its own shared handle to it, so a
// thread that outlives stop() never sees it released.
struct AIWorker::State {
    std::shared_ptr<CaptureRingBuffer> ring;
    std::shared_ptr<AIResultSlot> result_slot;
    std::shared_ptr<FrameCore> turbo;
    std::shared_ptr<WakeSignal> wake = std::make_shared<WakeSignal>();  // notified by every push
    bool simulate_mode = true;
    FramePath frame_path = DEFAULT_FRAME_PATH;
    bool parallel_flow = true;
    bool synthesize = false;  // the worker may make the generated frames (game path)
    std::atomic<bool> synthesized{false};  // it made those of the last pair with flow
    double test_flow_delay = 0.0;

    std::shared_ptr<InferenceSession> espcn_session;
    std::unique_ptr<Upscaler> upscaler;  // over espcn_session, in the form its file has
    // The lite network (game path, unless the full one is asked for); none where its file is
    // missing with UpscalerChoice::Auto.
    std::shared_ptr<InferenceSession> lite_session;
    std::unique_ptr<Upscaler> lite_upscaler;
    UpscalerChoice upscaler_choice = UpscalerChoice::Auto;
    bool on_device = false;  // the sessions run on a GPU device
    std::shared_ptr<InferenceSession> rife_session;  // the flow backend's model: none for DIS
    // Made again on the worker thread, between pairs, when frames of another size want another
    // finest DIS level (_fit_flow_to); read nowhere else.
    std::unique_ptr<FlowEstimator> flow;
    FlowBackend flow_backend = DEFAULT_FLOW_BACKEND;
    FlowOptions flow_options;  // as the settings give them
    std::atomic<int> dis_finest_scale{-1};  // the level `flow` was made with
    std::atomic<int> dis_patch_stride{-1};  // and its patch spacing

    std::atomic<bool> flow_wanted{true};
    std::atomic<int> multiplier{2};
    std::atomic<int> multiplier_in_effect{2};
    mutable std::mutex cover_lock;  // guards covered
    cv::Size covered;               // the window's area on screen; empty: the frames' own size

    // Worker thread only: the frame processed last.
    int64_t _last_pair_id = -1;
    double _prev_timestamp = 0.0;
    ImageHandle _prev_bgr1_ref;
    ImageHandle _prev_upscaled1;
    ImageHandle _prev_lr;
    std::shared_ptr<const RgbTensor> _prev_flow_input;
    WorkerSchedule schedule;  // which frames get a pair with flow
    SlidingWindow _arrival_gaps{INTERVAL_WINDOW};  // seconds between neighbouring frames
    SlidingWindow _flow_step_ms{TIMING_WINDOW};    // flow time per generated moment
    SlidingWindow _network_ms{NETWORK_WINDOW};     // the network's recent upscales (game path)
    int _since_probe = 0;                          // bicubic upscales since the network's last
    cv::Size _tier_size;                           // the frame size the network was chosen for
    bool _lite_tier = false;                       // the lite network enlarges those frames
    bool _tier_measured = false;                   // the full network was timed at that size

    // Guarded by stats_lock.
    mutable std::mutex stats_lock;
    int64_t _cache_hits = 0;
    int64_t _cache_misses = 0;
    int64_t _flow_pairs = 0;
    SlidingWindow _espcn_times{TIMING_WINDOW};
    SlidingWindow _rife_times{TIMING_WINDOW};
    SlidingWindow _total_times{TIMING_WINDOW};
    SlidingWindow _synth_times{TIMING_WINDOW};
    int64_t _network_upscales = 0;
    int64_t _lite_upscales = 0;
    int64_t _bicubic_upscales = 0;
    const char* _upscaler_in_use = "";


    cv::Size covered_size() const {
        std::lock_guard lock(cover_lock);
        return covered;
    }

    // The real frame to show for a captured one. Game path: the captured image itself (the
    // same handle, not a copy) when the window covers no more than its size, else the network's
    // upscale at its own size fitted to the covered area. Fixed path: the 960 x 540 upscale.
    ImageHandle _shown_frame(const ImageHandle& captured, const cv::Mat& frame, cv::Size cover, double interval_ms) {
        if (frame_path == FramePath::Fixed) return std::make_shared<const cv::Mat>(upscaler->upscale(frame, *turbo));
        if (!upscale_needed(frame.size(), cover)) return captured;
        return std::make_shared<const cv::Mat>(fit_to_cover(_enlarge(frame, interval_ms), cover));
    }

    // A frame twice enlarged (game path): by the network while its recent time fits
    // UPSCALE_BUDGET_SHARE of the frame interval, else bicubically, so that the pipeline keeps
    // up where the network is too slow for the frame's size (on two CPU cores a 960 x 540 frame
    // took 32 ms alone). The network is tried again every NETWORK_PROBE_FRAMES frames.
    cv::Mat _enlarge(const cv::Mat& frame, double interval_ms) {
        const double budget_ms = UPSCALE_BUDGET_SHARE * interval_ms;
        _choose_network(frame.size());
        if (!_tier_measured && interval_ms > 0.0) {
            // Auto: the full network's time at this size decides between the two networks.
            _tier_measured = true;
            const double t0 = pipeline_now();
            cv::Mat enlarged = upscaler->enlarge(frame, *turbo);
            const double ms = (pipeline_now() - t0) * MS_PER_SECOND;
            _lite_tier = ms > budget_ms;
            _network_ms.clear();
            if (!_lite_tier) _network_ms.push(ms);
            _count(false);
            return enlarged;
        }
        bool over = interval_ms > 0.0 && !_network_ms.empty() && _network_ms.mean() > budget_ms;
        if (over && !_lite_tier && lite_upscaler && upscaler_choice == UpscalerChoice::Auto) {
            _lite_tier = true;  // the full network no longer fits: the lite one takes over
            _network_ms.clear();
            over = false;
        }
        if (over && ++_since_probe < NETWORK_PROBE_FRAMES) {
            cv::Mat enlarged;
            cv::resize(frame, enlarged, cv::Size(2 * frame.cols, 2 * frame.rows), 0.0, 0.0, cv::INTER_CUBIC);
            std::lock_guard lock(stats_lock);
            ++_bicubic_upscales;
            _upscaler_in_use = "bicubic";
            return enlarged;
        }
        _since_probe = 0;
        const double t0 = pipeline_now();
        cv::Mat enlarged = (_lite_tier ? *lite_upscaler : *upscaler).enlarge(frame, *turbo);
        _network_ms.push((pipeline_now() - t0) * MS_PER_SECOND);
        _count(_lite_tier);
        return enlarged;
    }

    // The network for frames of `size`, chosen anew when the size changes: the one asked for,
    // or with Auto the lite one on the CPU (the full one on a GPU device) until the full one is
    // timed at this size (_enlarge).
    void _choose_network(cv::Size size) {
        if (size == _tier_size) return;
        _tier_size = size;
        // Sessions made for this size before anything is timed: their making is no upscale.
        upscaler->prepare(size);
        if (lite_upscaler) lite_upscaler->prepare(size);
        _network_ms.clear();
        _since_probe = 0;
        const bool lite = lite_upscaler != nullptr;
        _lite_tier = lite && (upscaler_choice == UpscalerChoice::Lite || (upscaler_choice == UpscalerChoice::Auto && !on_device));
        _tier_measured = !lite || upscaler_choice != UpscalerChoice::Auto;
    }

    void _count(bool lite) {
        std::lock_guard lock(stats_lock);
        ++_network_upscales;
        if (lite) ++_lite_upscales;
        _upscaler_in_use = lite ? "lite" : "full";
    }

    // The flow input of a frame and the low-resolution frame it was made from.
    std::pair<std::shared_ptr<const RgbTensor>, ImageHandle> _prepare_rife_input(const cv::Mat& frame, cv::Size size) {
        FlowInput in = flow_input_of(frame, *turbo, *flow, size);
        return {std::make_shared<const RgbTensor>(std::move(in.tensor)), std::make_shared<const cv::Mat>(std::move(in.image))};
    }

    double mean_locked(const SlidingWindow& window) const {
        std::lock_guard lock(stats_lock);
        return window.mean();
    }

    // Flow steps between the previous frame and this one to the moments of `steps_of` frames
    // per game frame.
    std::vector<FlowStep> _estimate_flow(const FlowFrame& frame0, const FlowFrame& frame1, int steps_of) {
        const std::vector<double> moments = timesteps_for(steps_of);
        std::vector<float> timesteps;
        for (const double t : moments) timesteps.push_back(float(t));
        const double t_run = pipeline_now();
        std::vector<FlowEstimate> estimates = flow->estimate_many(frame0, frame1, timesteps);
        _flow_step_ms.push((pipeline_now() - t_run) * MS_PER_SECOND / double(moments.size()));
        if (estimates.size() != moments.size()) throw std::runtime_error("the flow backend returned too few estimates");
        std::vector<FlowStep> steps;
        for (size_t i = 0; i < moments.size(); ++i)
            steps.push_back(FlowStep{moments[i], std::make_shared<const Tensor>(std::move(estimates[i].flow)),
                                     std::make_shared<const Tensor>(std::move(estimates[i].mask)), nullptr});
        if (test_flow_delay > 0.0) pipeline_sleep(test_flow_delay);
        return steps;
    }

    // How many frames per game frame the next pair can afford: the multiplier asked for while
    // its flow runs fit the frame interval, else 2.
    int _affordable_multiplier(double interval_ms) const {
        const int asked = multiplier.load();
        if (asked <= 2 || _flow_step_ms.empty() || interval_ms <= 0.0) return 2;
        return double(asked - 1) * _flow_step_ms.mean() <= MULTI_FLOW_BUDGET * interval_ms ? asked : 2;
    }

    // Upscales one frame, estimates the flow from the frame processed before it when they are
    // neighbours and generation is wanted, and publishes the result.
    // Publishes a result in frame order. With synthesize, the generated frames of a pair with
    // flow are made on the synthesis helper first (the previous pair's are finished before).
    // Returns whether the helper was given this pair's generated frames to make.
    bool _publish(AIResult result, HelperThread& synth_thread) {
        if (!synthesize) {
            result_slot->put(std::move(result));
            return false;
        }
        synth_thread.wait();  // the pair before, made and published
        if (result.steps.empty()) {
            result_slot->put(std::move(result));
            return false;
        }
        const bool large = result.upscaled1 && int64_t(result.upscaled1->total()) > SYNTHESIS_IN_WORKER_ABOVE_PIXELS;
        synthesized = large;
        if (!large) {
            result_slot->put(std::move(result));
            return false;
        }
        synth_thread.submit([this, made = std::make_shared<AIResult>(std::move(result))] {
            const double t0 = pipeline_now();
            for (FlowStep& step : made->steps)
                step.generated = std::make_shared<const cv::Mat>(generate_frame(*turbo, *made, step, true));
            {
                std::lock_guard lock(stats_lock);
                _synth_times.push((pipeline_now() - t0) * MS_PER_SECOND);
            }
            result_slot->put(std::move(*made));
        });
        return true;
    }

    // The estimator for frames of `size`: made again when the finest DIS level or the patch
    // spacing the frame path chooses for that size is not the one in use (one set in the
    // settings holds for every size). The flow helper is idle here: every pair waits for its
    // flow job.
    void _fit_flow_to(cv::Size size) {
        const int level = flow_options.dis_finest_scale >= 0 ? flow_options.dis_finest_scale
                                                              : dis_finest_scale_on(frame_path, size, flow_backend);
        const int stride = flow_options.dis_patch_stride > 0 ? flow_options.dis_patch_stride
                                                             : dis_patch_stride_on(frame_path, size, flow_backend);
        if (level == dis_finest_scale.load() && stride == dis_patch_stride.load()) return;
        FlowOptions options = flow_options;
        options.dis_finest_scale = level;
        options.dis_patch_stride = stride;
        flow = make_flow_estimator(flow_backend, rife_session, options);
        dis_finest_scale = level;
        dis_patch_stride = stride;
    }

    void _process_frame(const CaptureEntry& entry, HelperThread& flow_thread, HelperThread& synth_thread) {
        const double t_pair = pipeline_now();
        const bool game = frame_path == FramePath::Game;
        const cv::Mat frame = game ? *entry.bgr
                              : simulate_mode ? reduce_area(*entry.bgr, cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H))
                                              : *entry.bgr;
        const cv::Size cover = covered_size();
        const cv::Size shown = game ? shown_size(frame.size(), cover) : cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H);
        if (game) _fit_flow_to(frame.size());
        const cv::Size flow_size = game ? flow_size_for(frame.size(), flow_backend) : cv::Size(FLOW_W, FLOW_H);
        // Neighbours pair up only at one size: a window that changed size starts a new pair.
        const bool neighbours = _prev_upscaled1 && entry.fid == _last_pair_id + 1 && _prev_upscaled1->size() == shown &&
                                _prev_lr && _prev_lr->size() == flow_size;
        if (neighbours) _arrival_gaps.push(entry.timestamp - _prev_timestamp);
        const double interval_ms = _arrival_gaps.mean() * MS_PER_SECOND;
        // A pair whose result would wait too long behind the pairs before it is only upscaled
        // (WorkerSchedule): the worker and its synthesis catch up, and only those pairs lose
        // their generated frames. The worker's own synthesis of generated frames (game path,
        // large frames) follows the pair's flow, so it counts into the pair's time.
        const WorkerSchedule::Expected expected{
            mean_locked(_total_times) / MS_PER_SECOND,
            synthesized.load() ? mean_locked(_synth_times) / MS_PER_SECOND : 0.0};
        // The game's interval counts as known from two gaps on (one may be two frames captured
        // back to back); before, every pair gets flow.
        const double known_interval = _arrival_gaps.size() >= INTERVAL_KNOWN_AFTER ? interval_ms / MS_PER_SECOND : 0.0;
        const bool on_time = schedule.admits(entry.timestamp, known_interval, expected);
        const bool with_flow = neighbours && flow_wanted.load() && on_time;
        const int steps_of = with_flow ? _affordable_multiplier(interval_ms) : 2;

        std::shared_ptr<const RgbTensor> flow_input;
        ImageHandle lr;
        std::vector<FlowStep> steps;
        double rife_ms = 0.0;
        // The frame's flow input, kept for the next pair whatever this one does, and the flow of
        // a pair with flow: on the helper beside the upscale (the input's reduction too, which
        // would otherwise add to the worker's time).
        auto flow_job = [&, lr0 = _prev_lr, input0 = _prev_flow_input] {
            std::tie(flow_input, lr) = _prepare_rife_input(frame, flow_size);
            if (!with_flow) return;
            const double t_rife = pipeline_now();
            steps = _estimate_flow({*lr0, *input0}, {*lr, *flow_input}, steps_of);
            rife_ms = (pipeline_now() - t_rife) * MS_PER_SECOND;
        };
        const bool beside = parallel_flow;
        if (beside) flow_thread.submit(flow_job);
        const double t_upscale = pipeline_now();
        ImageHandle upscaled;
        try {
            upscaled = _shown_frame(entry.bgr, frame, cover, interval_ms);
        } catch (...) {
            if (beside) {
                try {
                    flow_thread.wait();  // the job refers to this frame's locals
                } catch (...) {
                }
            }
            throw;
        }
        const double espcn_ms = (pipeline_now() - t_upscale) * MS_PER_SECOND;
        if (beside) flow_thread.wait();
        else flow_job();
        const double total_ms = (pipeline_now() - t_pair) * MS_PER_SECOND;

        AIResult result;
        result.upscaled0 = neighbours ? _prev_upscaled1 : nullptr;
        result.upscaled1 = upscaled;
        result.lr0 = neighbours ? _prev_lr : nullptr;
        result.lr1 = lr;
        result.pair_id = entry.fid;
        result.older_id = _prev_upscaled1 ? _last_pair_id : -1;
        if (!steps.empty()) {
            result.flow = steps.front().flow;
            result.mask = steps.front().mask;
            multiplier_in_effect = steps_of;
        }
        result.steps = std::move(steps);

        _last_pair_id = entry.fid;
        _prev_timestamp = entry.timestamp;
        _prev_bgr1_ref = entry.bgr;
        _prev_upscaled1 = upscaled;
        _prev_lr = lr;
        _prev_flow_input = flow_input;
        {
            std::lock_guard lock(stats_lock);
            ++(neighbours ? _cache_hits : _cache_misses);
            _espcn_times.push(espcn_ms);
            if (with_flow) {
                ++_flow_pairs;
                _rife_times.push(rife_ms);
                _total_times.push(total_ms);
            }
        }
        const bool synthesizes = _publish(std::move(result), synth_thread);
        schedule.processed(entry.timestamp, pipeline_now() - t_pair,
                           synthesizes ? mean_locked(_synth_times) / MS_PER_SECOND : 0.0);
    }

    // The frame to process next: the one after the last processed while the worker is at most
    // one frame behind (so every frame is upscaled once and neighbours pair up), else the newest.
    std::optional<CaptureEntry> _next_frame() const {
        const std::optional<CaptureEntry> newest = ring->get_latest();
        if (!newest || newest->fid <= _last_pair_id) return std::nullopt;
        const int64_t after = _last_pair_id >= 0 ? _last_pair_id + 1 : newest->fid - 1;
        if (newest->fid - after == 1) {
            if (std::optional<CaptureEntry> next = ring->entry_with_fid(after)) return next;
        }
        return newest;
    }

    void _run(const std::atomic<bool>& stop) {
        HelperThread flow_thread(FLOW_THREAD_NAME);
        HelperThread synth_thread(SYNTH_THREAD_NAME);
        while (!stop.load()) {
            const uint64_t seen = wake->sequence();  // before looking, so no push is missed
            const std::optional<CaptureEntry> entry = _next_frame();
            if (!entry) {
                wake->wait(seen, IDLE_WAIT);
                continue;
            }
            _process_frame(*entry, flow_thread, synth_thread);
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

    s.frame_path = settings.frame_path;
    s.synthesize = settings.frame_path == FramePath::Game;
    const SessionSettings options{SessionOptionsKind::Worker, settings.intra_op_threads, settings.allow_spinning};
    // A GPU that fails at start or in a run leaves its model on the CPU, with one line saying why.
    const CpuFallbackFn on_cpu_fallback = [&out](const std::string& reason) {
        out << "  [AIWorker] " << reason << std::endl;
    };
    const ProviderList providers = cpu_inference ? cpu_only_providers() : gpu_device_providers(igpu_device_id);
    const std::string label = cpu_inference ? "CPU" : gpu_device_label(igpu_device_id);

    const std::string espcn_path = upscaler_path_for(settings);
    s.espcn_session = std::make_shared<InferenceSession>(load_model(
        espcn_path, settings.espcn_contract.value_or(upscaler_contract_for(espcn_path)), options, providers,
        on_cpu_fallback));
    s.upscaler = std::make_unique<Upscaler>(s.espcn_session, espcn_path);
    out << "  [AIWorker] ESPCN x2 on " << s.espcn_session->providers().front() << " (" << label << ")\n";
    s.upscaler_choice = settings.upscaler;
    s.on_device = !cpu_inference;
    if (settings.frame_path == FramePath::Game && settings.upscaler != UpscalerChoice::Full) {
        const std::string lite_path =
            settings.lite_espcn_path.empty() ? base_path(ESPCN_LITE_ANYSIZE_ONNX) : settings.lite_espcn_path;
        std::error_code ec;
        if (settings.upscaler == UpscalerChoice::Lite || std::filesystem::exists(lite_path, ec)) {
            s.lite_session = std::make_shared<InferenceSession>(
                load_model(lite_path, upscaler_contract_for(lite_path), options, providers, on_cpu_fallback));
            s.lite_upscaler = std::make_unique<Upscaler>(s.lite_session, lite_path);
            out << "  [AIWorker] ESPCN x2 lite on " << s.lite_session->providers().front() << " (" << label << "), "
                << (settings.upscaler == UpscalerChoice::Lite ? "for every upscale"
                                                               : "where the full network is over budget")
                << "\n";
        } else {
            out << "  [AIWorker] No lite upscaler (" << lite_path << "): the full network or bicubic\n";
        }
    }
    if (settings.flow_backend == FlowBackend::Model) {
        s.rife_session = std::make_shared<InferenceSession>(
            load_model(settings.rife_path, settings.rife_contract, options, providers, on_cpu_fallback));
        out << "  [AIWorker] RIFE flow on " << s.rife_session->providers().front() << " (" << label << ")\n";
    } else if (settings.flow_backend == FlowBackend::Hybrid) {
        s.rife_session = std::make_shared<InferenceSession>(
            load_model(settings.refine_path, settings.refine_contract, options, providers, on_cpu_fallback));
        out << "  [AIWorker] Flow refinement on " << s.rife_session->providers().front() << " (" << label << ")\n";
    }
    s.flow = make_flow_estimator(settings.flow_backend, s.rife_session, settings.flow_options);
    s.flow_backend = settings.flow_backend;
    s.flow_options = settings.flow_options;
    s.dis_finest_scale = settings.flow_options.dis_finest_scale;
    s.dis_patch_stride = settings.flow_options.dis_patch_stride;
    if (settings.flow_backend != FlowBackend::Model) out << "  [AIWorker] Flow: " << s.flow->description() << " on the CPU\n";
    out.flush();

    s.test_flow_delay = settings.test_flow_delay;
    s.parallel_flow = settings.parallel_flow;
    s.ring->notify_on_push(s.wake);
}

AIWorker::~AIWorker() {
    stop();
}

void AIWorker::warmup(int n) {
    State& s = *_state;
    const Tensor espcn_input = random_uniform_tensor({1, 3, UPSCALE_IN_H, UPSCALE_IN_W});
    const std::string& espcn_name = s.espcn_session->input_names().at(0);
    for (int i = 0; i < n; ++i) s.espcn_session->run({{espcn_name, &espcn_input}});
    if (s.lite_session) {
        const std::string& lite_name = s.lite_session->input_names().at(0);
        for (int i = 0; i < n; ++i) s.lite_session->run({{lite_name, &espcn_input}});
    }
    const cv::Mat flow_image = random_image(FLOW_H, FLOW_W);
    const Tensor flow_input = s.flow->reads_tensors() ? random_uniform_tensor({1, 3, FLOW_H, FLOW_W}) : Tensor{};
    for (int i = 0; i < n; ++i) s.flow->estimate({flow_image, flow_input}, {flow_image, flow_input}, MIDPOINT);
    *_out << "  [AIWorker] Warmup done (" << n << " iters each)" << std::endl;
}

void AIWorker::start() {
    if (_thread.running()) throw std::logic_error("the AIWorker thread is still running");
    _state->espcn_session->resume();
    if (_state->lite_session) _state->lite_session->resume();
    if (_state->rife_session) _state->rife_session->resume();
    _thread.start([state = _state](const std::atomic<bool>& stop) { state->_run(stop); });
}

void AIWorker::cancel_runs() {
    _state->espcn_session->terminate();
    if (_state->lite_session) _state->lite_session->terminate();
    if (_state->rife_session) _state->rife_session->terminate();
}

bool AIWorker::stop() {
    // Asked before the runs are cancelled, so that a cancelled run ends the thread as a stop.
    _thread.request_stop();
    _state->wake->notify();
    if (!_thread.has_thread()) return true;
    // A run in progress ends at the runtime's next check instead of running to its end.
    _state->espcn_session->terminate();
    if (_state->lite_session) _state->lite_session->terminate();
    if (_state->rife_session) _state->rife_session->terminate();  // none with the classical flow
    return _thread.join_within(STOP_WAIT_SECONDS);
}

double AIWorker::avg_espcn_ms() const { return _state->mean_of(_state->_espcn_times); }
double AIWorker::avg_rife_ms() const { return _state->mean_of(_state->_rife_times); }
double AIWorker::avg_total_ms() const { return _state->mean_of(_state->_total_times); }
double AIWorker::avg_synthesis_ms() const { return _state->mean_of(_state->_synth_times); }

int64_t AIWorker::network_upscales() const {
    std::lock_guard lock(_state->stats_lock);
    return _state->_network_upscales;
}

int64_t AIWorker::lite_upscales() const {
    std::lock_guard lock(_state->stats_lock);
    return _state->_lite_upscales;
}

int64_t AIWorker::bicubic_upscales() const {
    std::lock_guard lock(_state->stats_lock);
    return _state->_bicubic_upscales;
}

std::string AIWorker::upscaler_in_use() const {
    std::lock_guard lock(_state->stats_lock);
    return _state->_upscaler_in_use;
}

bool AIWorker::has_lite_upscaler() const { return _state->lite_upscaler != nullptr; }
bool AIWorker::makes_generated_frames() const { return _state->synthesized.load(); }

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

int64_t AIWorker::flow_pairs() const {
    std::lock_guard lock(_state->stats_lock);
    return _state->_flow_pairs;
}

int64_t AIWorker::upscale_only_frames() const {
    std::lock_guard lock(_state->stats_lock);
    return _state->_cache_hits + _state->_cache_misses - _state->_flow_pairs;
}

int AIWorker::multiplier_in_effect() const { return _state->multiplier_in_effect.load(); }

void AIWorker::set_flow_wanted(bool wanted) { _state->flow_wanted = wanted; }

void AIWorker::set_covered_size(cv::Size covered) {
    std::lock_guard lock(_state->cover_lock);
    _state->covered = covered;
}

FramePath AIWorker::frame_path() const { return _state->frame_path; }

void AIWorker::set_multiplier(int multiplier) {
    _state->multiplier = std::clamp(multiplier, 2, MAX_MULTIPLIER);
}

const std::vector<std::string>& AIWorker::espcn_providers() const { return _state->espcn_session->providers(); }
const std::vector<std::string>& AIWorker::rife_providers() const {
    return _state->rife_session ? _state->rife_session->providers() : NO_PROVIDERS;
}

FlowBackend AIWorker::flow_backend() const { return _state->flow_backend; }

int AIWorker::dis_finest_scale() const { return _state->dis_finest_scale.load(); }

int AIWorker::dis_patch_stride() const { return _state->dis_patch_stride.load(); }

bool AIWorker::thread_alive() const { return _thread.running(); }

std::exception_ptr AIWorker::failure() const { return _thread.failure(); }

std::string AIWorker::failure_text() const { return _thread.failure_text(); }

void AIWorker::on_failure(std::function<void()> callback) { _thread.on_failure(std::move(callback)); }

}  // namespace qex
