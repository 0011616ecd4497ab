// SPDX-License-Identifier: GPL-3.0-or-later
// The ultra benchmark: pushes synthetic 960 x 540 frames through the whole processing chain on a
// VulkanCore backend (scene test, upscale, flow, adaptive timestep, warp and blend, and the extra
// intermediate frames of 3x and 4x multiplication), times every step and prints the average of
// each. run_ultra() is the whole program after option parsing: banner, backend, sessions,
// features, benchmark, report. Everything runs on the calling thread; nothing here catches
// errors, so a missing model file or a failed run reaches the caller and no report is printed.
#pragma once

#include <functional>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/flow_estimator.hpp"
#include "core/session_factory.hpp"
#include "ultra/adaptive_timestep.hpp"
#include "ultra/multi_frame_interpolator.hpp"
#include "ultra/scene_change_detector.hpp"
#include "ultra/vulkan_core.hpp"

namespace qex {

inline constexpr const char* ULTRA_VERSION = "5.0.0";
inline constexpr int ULTRA_FRAMES = 100;
inline constexpr int ULTRA_BENCHMARK_FRAMES = 500;
// Every 50th frame (from frame 50 on) is drawn from a wider range to provoke a scene cut.
inline constexpr int ULTRA_CUT_INTERVAL = 50;

// The command line's choices.
struct UltraOptions {
    bool simulate = false;  // accepted, changes nothing
    bool real = false;      // accepted, changes nothing
    bool benchmark = false;
    int multi = 2;  // 2, 3 or 4
    bool no_adaptive = false;
    bool no_scene_detect = false;
    FlowBackend flow = DEFAULT_FLOW_BACKEND;  // what estimates the flow ("RIFE flow:" times it)
    int frames = 0;  // a frame count asked for on the command line; 0: the mode's own count

    int frame_count() const {
        if (frames > 0) return frames;
        return benchmark ? ULTRA_BENCHMARK_FRAMES : ULTRA_FRAMES;
    }
};

// Per-frame timings in milliseconds, one list per step; a step that did not run on a frame
// adds nothing to its list.
struct BenchmarkResult {
    int n_frames = 0;
    std::string device_name;
    bool has_native_vulkan = false;
    int multiplier = 2;  // the interpolator's, or 2 without one
    int scene_changes = 0;
    std::vector<double> preprocess_ms;
    std::vector<double> espcn_ms;
    std::vector<double> rife_ms;
    std::vector<double> warp_ms;
    std::vector<double> scene_detect_ms;
    std::vector<double> adaptive_ms;
    std::vector<double> total_ms;
};

// Sum / length, 0.0 for an empty list.
double average_ms(const std::vector<double>& values);

// The results block: every line indented by four blanks, labels left-aligned in 18 columns,
// times six wide with two decimals.
std::string format_benchmark_report(const BenchmarkResult& result);

class UltraBenchmark {
public:
    // Absent features (nullptr) skip the steps that need them. Everything is borrowed. The flow
    // comes from the flow model's session, or from the estimator given.
    UltraBenchmark(VulkanCore& backend, InferenceSession& espcn, InferenceSession& rife,
                   SceneChangeDetector* detector, MultiFrameInterpolator* interpolator,
                   AdaptiveTimestep* adaptive);
    UltraBenchmark(VulkanCore& backend, InferenceSession& espcn, FlowEstimator& flow,
                   SceneChangeDetector* detector, MultiFrameInterpolator* interpolator,
                   AdaptiveTimestep* adaptive);

    // Prints the "Running benchmark" line to `out`, runs n_frames frames and returns the
    // timings. The backend must hold its context (init_context) when it warps natively.
    // `stop_requested` (asked before every frame, and when a frame's step fails: a model run
    // cancelled by an interrupt) ends the run early with the timings of the frames done.
    BenchmarkResult run(int n_frames, std::ostream& out, const std::function<bool()>& stop_requested = {});

private:
    VulkanCore& _backend;
    InferenceSession& _espcn;
    std::unique_ptr<FlowEstimator> _own_flow;  // the model's estimator when built over a session
    FlowEstimator& _flow;
    SceneChangeDetector* _detector;
    MultiFrameInterpolator* _interpolator;
    AdaptiveTimestep* _adaptive;
};

// The program after option parsing, over n_frames frames: banner, backend and its lines, the
// information lines, sessions, features, benchmark and report.
void run_ultra(const UltraOptions& options, int n_frames, std::ostream& out = std::cout);

}  // namespace qex
