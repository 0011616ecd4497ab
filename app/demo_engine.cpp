// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/demo_engine.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <iostream>
#include <random>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "core/base_dir.hpp"
#include "core/model_contract.hpp"
#include "core/reference_ops.hpp"
#include "core/session_factory.hpp"
#include "core/turbo_core.hpp"
#include "core/type_name.hpp"
#include "platform/thread_name.hpp"

namespace qex {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Raised by shutdown when it abandons a worker, lowered by that worker as its last step.
std::atomic<int> g_outstanding_workers{0};

}  // namespace

PipelineEngine::PipelineEngine(EngineSetup setup)
    : _setup(std::move(setup)), _rng(std::random_device{}()) {}

// Defined here because the header only forward-declares InferenceSession, and unique_ptr needs the
// complete type to delete it.
PipelineEngine::~PipelineEngine() = default;

void PipelineEngine::load_models() {
    const std::string espcn_path =
        _setup.espcn_model.empty() ? base_path(ESPCN_ONNX) : _setup.espcn_model;

    // The two sessions run one after the other on this thread: intra-op threads that spin
    // between runs would only compete with the other session's run and with the GUI (about
    // half the CPU for the same cycle time, and faster on two cores).
    const SessionSettings settings{SessionOptionsKind::Standard, 0, /*allow_spinning=*/false};
    const ProviderList providers = gpu_first_providers();
    _espcn = std::make_unique<InferenceSession>(load_model(espcn_path, upscaler_contract(), settings, providers));
    // The flow backend's own model (the network's, the hybrid's refinement); DIS runs none.
    std::shared_ptr<InferenceSession> flow_session;
    if (const char* file = flow_backend_model_file(_setup.flow)) {
        const bool own = _setup.flow == FlowBackend::Model && !_setup.rife_model.empty();
        flow_session = std::make_shared<InferenceSession>(load_model(
            own ? _setup.rife_model : base_path(file), flow_backend_contract(_setup.flow), settings, providers));
    }
    _flow = make_flow_estimator(_setup.flow, std::move(flow_session));
    if (_espcn->input_names().empty()) throw std::runtime_error("upscaler model has no input");
    _espcn_name = _espcn->input_names().front();

    // The core reports for itself; a failure here only leaves the reference operations.
    try {
        _turbo = _setup.make_core ? _setup.make_core() : std::make_unique<TurboCore>();
        // Chosen once: the core when it found its backend, else the reference operations.
        _ops = _turbo && _turbo->available() ? _turbo.get() : &_reference;
        _ops->init_context(UPSCALE_OUT_W, UPSCALE_OUT_H, FLOW_W, FLOW_H);
    } catch (const std::exception&) {
        _turbo.reset();
        _ops = &_reference;
    }
}

RgbTensor PipelineEngine::preprocess(const cv::Mat& image) {
    return _ops->preprocess(image);
}

cv::Mat PipelineEngine::postprocess(const Tensor& tensor) {
    return _ops->postprocess(tensor);
}

cv::Mat PipelineEngine::warp(const cv::Mat& lr0, const cv::Mat& lr1, const FlowField& flow,
                             const BlendMask& mask, cv::Size output_size) {
    return _ops->warp(lr0, lr1, flow, mask, output_size);
}

double PipelineEngine::run_cycle() {
    if (!_espcn || !_flow) throw std::logic_error("run_cycle before load_models");

    cv::Mat frame(UPSCALE_OUT_H, UPSCALE_OUT_W, CV_8UC3);
    _rng.fill(frame, cv::RNG::UNIFORM, 30, 225);  // [30, 224]

    const Clock::time_point start = Clock::now();

    cv::Mat small;
    cv::resize(frame, small, cv::Size(UPSCALE_IN_W, UPSCALE_IN_H), 0, 0, cv::INTER_AREA);

    Clock::time_point t = Clock::now();
    const RgbTensor small_tensor = preprocess(small);
    const std::vector<Tensor> upscaled_out = _espcn->run({{_espcn_name, &small_tensor}});
    const cv::Mat upscaled = postprocess(upscaled_out.at(0));
    _espcn_ms.store(ms_since(t));

    // The flow between the frame and itself, as the chosen backend makes it for the pipeline.
    t = Clock::now();
    const FlowInput low_res = flow_input_of(upscaled, *_ops, *_flow);
    const FlowEstimate flow = _flow->estimate(low_res.frame(), low_res.frame(), 0.5f);
    _rife_ms.store(ms_since(t));

    t = Clock::now();
    const cv::Mat generated =
        warp(low_res.image, low_res.image, flow.flow, flow.mask, cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H));
    (void)generated;
    _warp_ms.store(ms_since(t));

    const double total = ms_since(start);
    _cycle_ms.store(total);
    _window.push(total);
    if (_window.size() >= 2) _output_fps.store(1000.0 / std::max(_window.mean(), 0.1));
    const std::vector<double> cycles = _window.values();
    const auto on_time = std::count_if(cycles.begin(), cycles.end(), [](double ms) { return ms <= 1000.0 / INPUT_FPS; });
    _on_time_rate.store(100.0 * double(on_time) / double(cycles.size()));
    return total;
}

void PipelineEngine::cleanup() {
    _ops->cleanup();
}

void PipelineEngine::fail(const std::string& line) {
    {
        std::lock_guard lock(_failure_lock);
        _failure = line;
    }
    _running.store(false);
}

void PipelineEngine::run_worker() {
    try {
        load_models();
        if (stop_requested()) return;
        _running.store(true);
        for (int i = 0; i < WARMUP_CYCLES && !stop_requested(); ++i) run_cycle();
        while (!stop_requested()) {
            run_cycle();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } catch (const ModelContractError& e) {
        const std::string line = model_refused_line(e);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        fail(line);
    } catch (const std::exception& e) {
        std::printf("[Pipeline] Error: %s\n", e.what());
        std::fflush(stdout);
        std::fprintf(stderr, "[Pipeline] %s raised in the demo engine's worker: %s\n",
                     type_name(e).c_str(), e.what());
        std::fflush(stderr);
        fail(std::string("[Pipeline] Error: ") + e.what());
    }
}

// Held by both the owner and the worker through shared_ptr, so it outlives whichever lets go
// first. The mutex guards both flags.
struct DemoPipeline::WorkerSignal {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;       // the worker's body has returned
    bool abandoned = false;  // nobody joins: the worker releases its engine itself
};

DemoPipeline::DemoPipeline(EngineSetup setup) : _setup(std::move(setup)) {}

DemoPipeline::~DemoPipeline() {
    shutdown();
}

void DemoPipeline::start_pipeline() {
    // Needed before the new thread is assigned below: assigning to a std::thread that is still
    // joinable terminates the program.
    if (_engine) stop_pipeline();

    auto engine = std::make_shared<PipelineEngine>(_setup);
    auto signal = std::make_shared<WorkerSignal>();
    {
        std::lock_guard<std::mutex> guard(_lock);
        _engine = engine;
    }
    _signal = signal;
    // The lambda captures its own references and not `this`, so a detached worker can outlive the
    // DemoPipeline.
    _thread = std::thread([engine = std::move(engine), signal]() mutable {
        set_current_thread_name("DemoEngine");
        engine->run_worker();
        bool release_here = false;
        {
            // Setting `done` and reading `abandoned` under one lock leaves no gap: either shutdown
            // sees `done` and cleans up, or the worker sees `abandoned` and does.
            std::lock_guard<std::mutex> guard(signal->mutex);
            signal->done = true;
            release_here = signal->abandoned;
        }
        signal->ended.notify_all();
        if (release_here) {
            engine->cleanup();
            engine.reset();
            g_outstanding_workers.fetch_sub(1);
        }
    });
}

std::shared_ptr<PipelineEngine> DemoPipeline::_unregister() {
    std::shared_ptr<PipelineEngine> engine;
    {
        std::lock_guard<std::mutex> guard(_lock);
        engine = std::move(_engine);
        _engine.reset();
    }
    if (engine) engine->request_stop();
    return engine;
}

void DemoPipeline::stop_pipeline() {
    // The panel's GUI thread calls this: it never waits for a model load, and for a cycle in
    // progress only a bounded time (the worker then releases its context itself).
    shutdown(SHUTDOWN_CYCLE_WAIT);
}

void DemoPipeline::shutdown(std::chrono::milliseconds cycle_wait) {
    const std::shared_ptr<PipelineEngine> engine = _unregister();
    if (!engine) return;
    // Read before the flag is cleared on the next line; the other way round, a cycle in progress
    // would never be waited for.
    const bool cycling = engine->running();
    engine->clear_running();

    std::shared_ptr<WorkerSignal> signal = std::move(_signal);
    bool done = false;
    {
        // With the default wait, a cycle that ends after 800 ms is joined then; one needing 5 s is
        // abandoned after 3 s. The predicate also covers a worker that finished before the wait
        // began.
        std::unique_lock<std::mutex> lock(signal->mutex);
        // A model load is never waited for; a cycle in progress for a bounded time.
        if (cycling) signal->ended.wait_for(lock, cycle_wait, [&] { return signal->done; });
        done = signal->done;
        if (!done) {
            signal->abandoned = true;
            // Counted while the mutex is held, so the worker cannot see `abandoned` and lower the
            // count before it was raised.
            g_outstanding_workers.fetch_add(1);
        }
    }
    if (done) {
        // The worker's body has already returned, so the join is brief, and after it no other
        // thread uses the core that cleanup releases.
        _thread.join();
        engine->cleanup();
    } else {
        _thread.detach();
    }
}

int DemoPipeline::outstanding_workers() {
    return g_outstanding_workers.load();
}

}  // namespace qex
