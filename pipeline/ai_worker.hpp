// SPDX-License-Identifier: GPL-3.0-or-later
// AIWorker: the inference thread of the real-time pipeline. It follows the capture ring frame by
// frame: every new frame is made into the real frame to show exactly once, and paired with the
// frame processed before it, whose shown frame is re-used (the upscale cache). For a pair of
// neighbouring frames it also estimates flow and blend mask to the moments to generate (0.5, or
// k / multiplier), and it publishes one result per frame in the result slot. The flow comes from
// the backend the settings choose (the flow network or DIS, core/flow_estimator.hpp).
//
// Sizes (pipeline/frame_path.hpp). On the game path the shown frame is the captured frame itself
// while the window covers no more than its size (set_covered_size), else the network's 2x
// upscale of it at its own size fitted to the covered area; the flow runs at flow_size_for of
// the captured size. On the fixed path every frame is reduced to 960 x 540 (simulate mode),
// upscaled from 480 x 270 to 960 x 540, and its flow runs at 320 x 192.
//
// Generated frames (game path). Above SYNTHESIS_IN_WORKER_ABOVE_PIXELS a generated frame costs
// the display loop too much to make in its turn (on two cores without AVX-512 the synthesis of
// a 1280 x 720 frame took 20-24 ms in a session, of a 1920 x 1080 frame 45 ms: more than the
// half interval before its show less the show of the real frame before it; 32-39 distinct
// pictures a second at 1280 x 720 against 60 with the worker's), so the worker makes those: a
// helper thread "AISynth" synthesizes the frames of a pair with flow (generate_frame, into
// FlowStep::generated) and publishes the result, while the worker goes on with the next
// frame's flow. One pair at a time, and results are published in frame order. Smaller frames
// (9 ms alone at 960 x 540), and the fixed path, leave them to the display loop. The synthesis
// counts into a pair's time for the schedule below, so results never queue behind it.
//
// Keeping up. The flow of a pair is estimated from the two frames reduced to flow size (not from
// their upscales), so the upscale of a frame and the flow to it run at the same time, the flow
// on a second thread "AIFlow", without spinning threads. A frame whose pair with flow would wait
// more than a tenth of a frame interval behind the pairs before it (WorkerSchedule: the
// worker's own time and its synthesis' as measured) is only upscaled, so that the worker catches
// up and only the pairs that would be late lose their generated frames: a pair slower than the
// interval gets flow for every second frame, a synthesis that is slower now and then costs one
// pair. One frame behind, the worker takes the next frame in order; when it is behind by more
// than one frame it goes on with the newest frame, and the frames in between are never upscaled
// (cache misses).
// It waits on the ring's wake signal when there is nothing new, and estimates no flow while the
// display makes no generated frames (set_flow_wanted).
//
// Thread contract:
//  - main thread: construction, warmup (before start), start, stop; it may read the averages
//    and cache counts at any time (so may the hotkey thread). set_flow_wanted and
//    set_multiplier from any thread.
//  - worker thread "AIWorker": the run loop and the upscaler; its helper "AIFlow" runs the flow
//    model for the frame the worker is upscaling. Only they use the sessions after warm-up; they
//    call preprocess/postprocess of the FrameCore, which never touch the warp context. On the
//    game path the helper "AISynth" makes the generated frames with warp_full (which keeps no
//    state in the context); the main thread then warps nothing.
//  - The timing windows and cache counts are guarded by one stats mutex.
//  - The worker thread is a StageThread: stop waits at most 3 s, and a thread that is still busy
//    then is let go: it holds shared handles to everything it uses (ring, slot, core, sessions,
//    its own state), so nothing is released under it, and it ends at its next test of the stop
//    flag. A failure ends the thread, is kept (failure) and runs the on_failure callback.
#pragma once

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/stage_thread.hpp"

#include "core/base_dir.hpp"
#include "core/flow_estimator.hpp"
#include "core/frame_core.hpp"
#include "core/upscaler.hpp"
#include "core/model_contract.hpp"
#include "pipeline/frame_path.hpp"
#include "pipeline/result_slot.hpp"
#include "pipeline/ring_buffer.hpp"

namespace qex {

// How the worker's sessions are made. The defaults are those of the real-time pipeline.
struct AIWorkerSettings {
    // Which sizes frames take.
    FramePath frame_path = DEFAULT_FRAME_PATH;
    // Empty: the frame path's upscaler file (upscaler_path_for).
    std::string espcn_path;
    // Game path: the network that enlarges frames, and the lite network's file (empty: the
    // shipped one, ESPCN_LITE_ANYSIZE_ONNX; Auto goes on without it where it is missing, Lite
    // needs it).
    UpscalerChoice upscaler = UpscalerChoice::Auto;
    std::string lite_espcn_path;
    std::string rife_path = base_path(RIFE_FLOW_ONNX);
    // What each file must fit; a model that does not is refused before anything runs.
    // Empty: the contract of the upscaler file's form (upscaler_contract_for).
    std::optional<ModelContract> espcn_contract;
    ModelContract rife_contract = flow_contract();
    // The hybrid flow's refinement of DIS (FlowBackend::Hybrid only).
    std::string refine_path = base_path(FLOW_REFINE_ONNX);
    ModelContract refine_contract = flow_refine_contract();
    // Intra-op threads per session; 0 picks the session factory's default. Two, without spinning:
    // on two cores a whole session upscales faster than on one thread, also where the
    // processor has no AVX-512 (README, "Performance on two cores").
    static constexpr int DEFAULT_INTRA_OP_THREADS = 2;
    int intra_op_threads = DEFAULT_INTRA_OP_THREADS;
    // Whether intra-op threads spin while waiting for work.
    bool allow_spinning = false;
    // Which backend estimates the flow; the flow model file is loaded only for FlowBackend::Model,
    // the refinement file only for FlowBackend::Hybrid.
    FlowBackend flow_backend = DEFAULT_FLOW_BACKEND;
    FlowOptions flow_options;
    // Flow on the helper thread beside the upscale (true), or after it on the worker thread.
    bool parallel_flow = true;
    // For tests: seconds the flow step sleeps after its model runs, a stand-in for a machine
    // too slow to make a whole pair within a frame interval.
    double test_flow_delay = 0.0;
};

// The upscaler file a frame path loads: the any-size form on the game path, the phase form on
// the fixed path (each falling back as preferred_upscaler_path does); `settings.espcn_path`
// when it is set.
std::string upscaler_path_for(const AIWorkerSettings& settings);

class AIWorker {
public:
    static constexpr const char* THREAD_NAME = "AIWorker";
    static constexpr double STOP_WAIT_SECONDS = 3.0;
    // Longest sleep on the ring's wake signal before the stop flag is tested again.
    static constexpr double IDLE_WAIT = 0.05;
    static constexpr size_t TIMING_WINDOW = 60;
    static constexpr size_t INTERVAL_WINDOW = 30;
    static constexpr int MAX_MULTIPLIER = 4;
    // Share of the frame interval that the flow runs of 3x and 4x generation may take.
    static constexpr double MULTI_FLOW_BUDGET = 0.8;
    static constexpr const char* FLOW_THREAD_NAME = "AIFlow";
    static constexpr const char* SYNTH_THREAD_NAME = "AISynth";
    static constexpr int64_t SYNTHESIS_IN_WORKER_ABOVE_PIXELS = int64_t{960} * 540;
    // Game path, a frame smaller than the window covers: the network upscales it while its
    // recent time (the last NETWORK_WINDOW upscales) is at most this share of the frame
    // interval; else the frame is enlarged bicubically and the network tried again every
    // NETWORK_PROBE_FRAMES frames. With UpscalerChoice::Auto the full network is timed once at
    // each new frame size (once the frame interval is known) and keeps the frames only while it
    // fits that share; else, and while the interval is unknown, the lite network takes them on
    // the CPU (a GPU device starts with the full one). A full network that goes over the share
    // hands the frames to the lite one, a lite one over it to the bicubic enlargement.
    static constexpr double UPSCALE_BUDGET_SHARE = 0.5;
    static constexpr size_t NETWORK_WINDOW = 8;
    static constexpr int NETWORK_PROBE_FRAMES = 30;

    // Creates both sessions, checks each against its contract and prints one line for each on
    // `out`. igpu_device_id is ignored with cpu_inference. Throws Ort::Exception with the
    // runtime's message when a session cannot be created, ModelContractError when a model does
    // not fit.
    AIWorker(int igpu_device_id, std::shared_ptr<CaptureRingBuffer> ring,
             std::shared_ptr<AIResultSlot> result_slot, std::shared_ptr<FrameCore> turbo,
             bool simulate_mode = true, bool cpu_inference = false,
             const AIWorkerSettings& settings = {}, std::ostream& out = std::cout);
    ~AIWorker();
    AIWorker(const AIWorker&) = delete;
    AIWorker& operator=(const AIWorker&) = delete;

    // Runs each model n times on random input (main thread, before start); records nothing.
    // Ends early, with the runtime's error, once cancel_runs() was called.
    void warmup(int n = 10);
    // Any thread: a model run in progress (a warm-up run) ends at the runtime's next check, and
    // so does every later run until start().
    void cancel_runs();
    // Starts the worker thread. Throws std::logic_error while an earlier thread still runs.
    void start();
    // Ends the worker thread: a model run in progress is cancelled, and the thread is waited for
    // at most STOP_WAIT_SECONDS. Returns false when it had to be let go (it still runs), true
    // when it ended or there was none.
    bool stop();

    // Means of the timing windows in ms; 0.0 while empty.
    double avg_espcn_ms() const;
    double avg_rife_ms() const;
    double avg_total_ms() const;
    // Frames a network upscaled at their own size (both networks; the lite one's alone), and
    // frames enlarged bicubically because the network was over its budget (game path, frames
    // smaller than the covered area).
    int64_t network_upscales() const;
    int64_t lite_upscales() const;
    int64_t bicubic_upscales() const;
    // The network that upscaled the last frame enlarged by one (game path): "full" or "lite";
    // "bicubic" where the networks were over budget; "" before any. Any thread.
    std::string upscaler_in_use() const;
    // Whether the lite network is loaded.
    bool has_lite_upscaler() const;
    // Mean time to make the generated frames of a pair (game path), ms; 0.0 while none.
    double avg_synthesis_ms() const;
    // True when the worker made the generated frames of the last pair with flow (game path,
    // frames larger than SYNTHESIS_IN_WORKER_ABOVE_PIXELS). Any thread.
    bool makes_generated_frames() const;
    // The finest DIS level of the estimator in use (-1: DIS's own), chosen from the size of the
    // frames last processed (dis_finest_scale_on). Any thread.
    int dis_finest_scale() const;
    // The spacing of its patches (-1: DIS's own), chosen likewise (dis_patch_stride_on).
    int dis_patch_stride() const;
    // Pairs whose older upscale came from the cache, and pairs where it was computed.
    int64_t cache_hits() const;
    int64_t cache_misses() const;
    // Frames processed so far (hits + misses).
    int64_t pairs_processed() const;
    // Pairs whose flow was estimated, and frames that were only upscaled.
    int64_t flow_pairs() const;
    int64_t upscale_only_frames() const;
    // Generated frames per real frame plus one of the latest pair with flow (2 before any).
    int multiplier_in_effect() const;

    // Whether the display makes generated frames now; without, no flow is estimated.
    void set_flow_wanted(bool wanted);
    // Real plus generated frames per game frame to aim for, 2 to 4.
    void set_multiplier(int multiplier);
    // The size of the area the window covers on screen (game path): frames captured smaller are
    // upscaled to it. Empty (the start): frames are shown at their own size. Any thread.
    void set_covered_size(cv::Size covered);
    FramePath frame_path() const;

    // Providers serving the two sessions (first one first); no flow session (empty list) when
    // the flow comes from DIS.
    const std::vector<std::string>& espcn_providers() const;
    const std::vector<std::string>& rife_providers() const;
    FlowBackend flow_backend() const;
    // True while a started thread has not ended.
    bool thread_alive() const;
    // What the worker thread failed with (it then ended); empty while it has not failed.
    std::exception_ptr failure() const;
    std::string failure_text() const;
    // Runs `callback` on the worker thread when it fails; set before start.
    void on_failure(std::function<void()> callback);

private:
    struct State;

    std::shared_ptr<State> _state;  // shared with the thread
    StageThread _thread{THREAD_NAME};
    std::ostream* _out;
};

}  // namespace qex
