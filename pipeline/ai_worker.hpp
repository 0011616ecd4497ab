// AIWorker: the inference thread of the real-time pipeline. It takes the newest frame pair from
// the capture ring, upscales both frames with the upscaler model (re-using the previous pair's
// upscale when the older frame is that same image), estimates flow and blend mask between the
// upscaled frames at 320 x 192 with the flow model, and publishes the result in the result slot.
//
// Thread contract:
//  - main thread: construction, warmup (before start), start, stop; it may read the averages
//    and cache counts at any time (so may the hotkey thread).
//  - worker thread "AIWorker": the run loop. Only it uses the sessions after warm-up; it calls
//    preprocess/postprocess of the FrameCore, which never touch the warp context.
//  - The timing windows and cache counts are guarded by one stats mutex.
//  - stop waits at most 3 s. A thread that is still busy then is let go: it holds shared handles
//    to everything it uses (ring, slot, core, sessions, its own state), so nothing is released
//    under it, and it ends at its next test of the stop flag.
#pragma once

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "core/base_dir.hpp"
#include "core/flow_estimator.hpp"
#include "core/frame_core.hpp"
#include "core/upscaler.hpp"
#include "pipeline/result_slot.hpp"
#include "pipeline/ring_buffer.hpp"

namespace qex {

// How the worker's sessions are made. The defaults are those of the real-time pipeline.
struct AIWorkerSettings {
    // The upscaler's phase form when it is there (see core/upscaler.hpp), else the plain file.
    std::string espcn_path = preferred_upscaler_path();
    std::string rife_path = base_path(RIFE_FLOW_ONNX);
    // Intra-op threads per session; 0 picks the session factory's default.
    int intra_op_threads = 1;
    // Whether intra-op threads spin while waiting for work.
    bool allow_spinning = false;
    // Which backend estimates the flow; the flow model file is loaded only for FlowBackend::Model.
    FlowBackend flow_backend = DEFAULT_FLOW_BACKEND;
    FlowOptions flow_options;
};

class AIWorker {
public:
    static constexpr const char* THREAD_NAME = "AIWorker";
    static constexpr double STOP_WAIT_SECONDS = 3.0;
    static constexpr double NO_PAIR_SLEEP = 0.0005;    // fewer than two frames in the ring
    static constexpr double SAME_PAIR_SLEEP = 0.0003;  // no new pair since the last one
    static constexpr size_t TIMING_WINDOW = 60;

    // Creates both sessions and prints one line for each on `out`. igpu_device_id is ignored with
    // cpu_inference. Throws Ort::Exception with the runtime's message when a session cannot be
    // created.
    AIWorker(int igpu_device_id, std::shared_ptr<CaptureRingBuffer> ring,
             std::shared_ptr<AIResultSlot> result_slot, std::shared_ptr<FrameCore> turbo,
             bool simulate_mode = true, bool cpu_inference = false,
             const AIWorkerSettings& settings = {}, std::ostream& out = std::cout);
    ~AIWorker();
    AIWorker(const AIWorker&) = delete;
    AIWorker& operator=(const AIWorker&) = delete;

    // Runs each model n times on random input (main thread, before start); records nothing.
    void warmup(int n = 10);
    // Starts the worker thread. Throws std::logic_error while an earlier thread still runs.
    void start();
    // Ends the worker thread, waiting at most STOP_WAIT_SECONDS; returns at once without one.
    void stop();

    // Means of the timing windows in ms; 0.0 while empty.
    double avg_espcn_ms() const;
    double avg_rife_ms() const;
    double avg_total_ms() const;
    // Pairs whose older upscale came from the cache, and pairs where it was computed.
    int64_t cache_hits() const;
    int64_t cache_misses() const;
    // Pairs processed so far (hits + misses).
    int64_t pairs_processed() const;

    // Providers serving the two sessions (first one first); no flow session (empty list) when
    // the flow comes from DIS.
    const std::vector<std::string>& espcn_providers() const;
    const std::vector<std::string>& rife_providers() const;
    FlowBackend flow_backend() const;
    // True while a started thread has not ended.
    bool thread_alive() const;

private:
    struct State;
    // Body of the worker thread; a failure ends this thread only and is reported with its name.
    static void thread_main(std::shared_ptr<State> state);

    std::shared_ptr<State> _state;  // shared with the thread
    std::thread _thread;
    std::ostream* _out;
};

}  // namespace qex
