// SPDX-License-Identifier: GPL-3.0-or-later
// The control panel's demonstration engine: the real processing chain (both models through ONNX
// Runtime, the per-pixel work through a TurboCore) on synthetic frames, on a background worker,
// keeping the timings the panel shows.
//
// Thread contract:
//  - PipelineEngine: the worker thread runs load_models, run_cycle and writes every figure, the
//    cycle-time window and (after loading) `running`. Other threads read the figures, each one
//    a whole value (one atomic word), and may only request a stop and clear `running`.
//    cleanup runs after the worker has ended.
//  - DemoPipeline: start_pipeline, stop_pipeline, shutdown and engine() belong to one thread
//    (the panel's GUI thread). The lock guards the registration; engine() reads it without the
//    lock because only the calling thread changes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "core/flow_estimator.hpp"
#include "core/frame_core.hpp"
#include "core/reference_core.hpp"
#include "core/frame_types.hpp"
#include "core/sliding_window.hpp"

namespace qex {

class InferenceSession;

// What each engine is built from; the defaults are the program's own.
struct EngineSetup {
    std::string espcn_model;  // empty: ESPCN_ONNX in the base directory
    std::string rife_model;   // the flow network's file; empty: RIFE_FLOW_ONNX in the base directory
    // The flow backend a cycle runs, as the real pipeline would (the profile's choice).
    FlowBackend flow = DEFAULT_FLOW_BACKEND;
    // Builds the engine's core; empty: a TurboCore with its default library path.
    std::function<std::unique_ptr<FrameCore>()> make_core;
};

class PipelineEngine {
public:
    // Cycle totals kept for output_fps.
    static constexpr size_t WINDOW_SIZE = 60;
    static constexpr int WARMUP_CYCLES = 5;
    // The input rate the demonstration stands for: a cycle that takes no longer than one
    // interval at this rate made its generated frame on time.
    static constexpr double INPUT_FPS = 30.0;

    explicit PipelineEngine(EngineSetup setup = {});
    ~PipelineEngine();
    PipelineEngine(const PipelineEngine&) = delete;
    PipelineEngine& operator=(const PipelineEngine&) = delete;

    // Creates both sessions (standard options, DirectML-first providers) and the core with its
    // native context. Session errors pass to the caller; a core that cannot be built or given
    // a context is left out silently.
    void load_models();

    // Through the core when it is present and available, else the reference operations.
    RgbTensor preprocess(const cv::Mat& image);
    cv::Mat postprocess(const Tensor& tensor);
    cv::Mat warp(const cv::Mat& lr0, const cv::Mat& lr1, const FlowField& flow,
                 const BlendMask& mask, cv::Size output_size);

    // One cycle on a new synthetic 960 x 540 frame; returns its total time in ms.
    double run_cycle();

    // Releases the core's native context (when the core is present and available).
    void cleanup();

    // The worker's body: load, then five warm-up cycles and steady cycles 1 ms apart until a
    // stop is requested. An error is reported ("[Pipeline] Error: ...") and ends the worker.
    void run_worker();

    void request_stop() { _stop.store(true); }
    bool stop_requested() const { return _stop.load(); }
    bool running() const { return _running.load(); }
    void clear_running() { _running.store(false); }
    // Any thread: why the worker ended with an error (its model refused, a failed cycle), the
    // line it printed; empty while it has not.
    std::string failure() const {
        std::lock_guard lock(_failure_lock);
        return _failure;
    }

    double espcn_ms() const { return _espcn_ms.load(); }
    double rife_ms() const { return _rife_ms.load(); }
    double warp_ms() const { return _warp_ms.load(); }
    double cycle_ms() const { return _cycle_ms.load(); }
    double output_fps() const { return _output_fps.load(); }
    // Percentage of the window's cycles that took no longer than one interval at INPUT_FPS; 0
    // before the first cycle.
    double on_time_rate() const { return _on_time_rate.load(); }

    // Worker-side state: read it on the worker thread or after the worker has ended.
    const std::string& espcn_name() const { return _espcn_name; }
    FrameCore* core() const { return _turbo.get(); }
    const FlowEstimator* flow() const { return _flow.get(); }
    std::vector<double> cycle_window() const { return _window.values(); }

private:
    void fail(const std::string& line);

    EngineSetup _setup;
    std::atomic<bool> _running{false};
    std::atomic<bool> _stop{false};
    mutable std::mutex _failure_lock;
    std::string _failure;  // guarded by _failure_lock

    std::unique_ptr<FrameCore> _turbo;  // the core made by the setup (may be unavailable)
    ReferenceCore _reference;
    FrameCore* _ops = &_reference;       // the one that computes: _turbo when available
    std::unique_ptr<InferenceSession> _espcn;
    std::unique_ptr<FlowEstimator> _flow;
    std::string _espcn_name;

    std::atomic<double> _espcn_ms{0.0};
    std::atomic<double> _rife_ms{0.0};
    std::atomic<double> _warp_ms{0.0};
    std::atomic<double> _cycle_ms{0.0};
    std::atomic<double> _output_fps{0.0};
    std::atomic<double> _on_time_rate{0.0};

    SlidingWindow _window{WINDOW_SIZE};
    cv::RNG _rng;
};

// The panel's pipeline record: the registered engine, its worker thread and the lock around
// the registration.
class DemoPipeline {
public:
    // How long shutdown waits for a cycle in progress before leaving the worker to itself.
    static constexpr std::chrono::milliseconds SHUTDOWN_CYCLE_WAIT{3000};

    explicit DemoPipeline(EngineSetup setup = {});
    ~DemoPipeline();  // shutdown()
    DemoPipeline(const DemoPipeline&) = delete;
    DemoPipeline& operator=(const DemoPipeline&) = delete;

    // Builds an engine, registers it and starts its worker; returns at once. An engine still
    // registered is stopped first.
    void start_pipeline();
    // The flow backend of the engines started from now on.
    void set_flow(FlowBackend flow) { _setup.flow = flow; }

    // Unregisters the engine and requests its stop; returns without waiting for a worker that
    // is still loading its models, and after at most SHUTDOWN_CYCLE_WAIT for a cycle in progress.
    // A worker that has ended is joined and its native context released here; one left running
    // holds its engine, ends on its own and releases the engine's context itself; while it
    // lives, outstanding_workers() counts it.
    void stop_pipeline();

    // For closing the program: stop_pipeline with a chosen wait for a cycle in progress.
    void shutdown(std::chrono::milliseconds cycle_wait = SHUTDOWN_CYCLE_WAIT);

    // The registered engine, or null.
    const std::shared_ptr<PipelineEngine>& engine() const { return _engine; }

    // Workers left to finish alone by shutdown that have not ended yet (whole process).
    static int outstanding_workers();

private:
    struct WorkerSignal;

    // Takes the registered engine out of the registration and requests its stop.
    std::shared_ptr<PipelineEngine> _unregister();

    EngineSetup _setup;
    std::mutex _lock;
    std::shared_ptr<PipelineEngine> _engine;
    std::thread _thread;
    std::shared_ptr<WorkerSignal> _signal;
};

}  // namespace qex
