// SPDX-License-Identifier: GPL-3.0-or-later
// DisplayScheduler: what the display loop does next. It owns the accepted frames waiting to be
// shown, the worker's results until their frame is shown, the hold, the refresh aligner, the pacer
// and every figure of what was shown; the display loop (the driver's executor) feeds it frames
// and results, asks it what to do and tells it what reached the screen. It reads no clock of its
// own beyond the one it is given: every decision is a function of the times it is handed, so it
// runs on a fake clock in tests.
//
// Display order. Every game frame the capture accepted is shown once as a real frame, in capture
// order: its upscale when the worker has made it in time, else the captured frame itself (never
// an older picture). Real frame N goes on screen a fixed hold after its capture (HoldEstimator).
// The generated frames of the pair (N - 1, N) are shown evenly spaced between real frame N - 1
// and real frame N, only when N - 1 was the real frame shown just before and the worker estimated
// the flow of exactly that pair; one that would come later than the pacer's tolerance is dropped
// (counted as skipped). So content time strictly increases on screen, and the latency of a real
// frame is its hold: about the worker's time plus half an interval.
//
// Refreshes. A real frame goes on screen at about the first refresh after its hold
// (RefreshAligner keeps that choice steady), a generated frame at the refresh nearest its moment
// between the two real frames, dropped when no refresh is left between them. Where the refresh
// is unknown (period 0) the moments themselves are the targets.
//
// Thread contract: the display loop calls everything except the figure readers (counts, pacer,
// fps, distinct, latency), which any thread may call.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "core/frame_types.hpp"
#include "core/sliding_window.hpp"
#include "pipeline/fps_counter.hpp"
#include "pipeline/frame_pacer.hpp"
#include "pipeline/pipeline_clock.hpp"
#include "pipeline/refresh_alignment.hpp"
#include "pipeline/result_slot.hpp"
#include "pipeline/shown_figures.hpp"
#include "platform/presenter.hpp"

namespace qex {

// What the hold depends on besides the worker's result delays, at the moment it is updated.
struct HoldInputs {
    bool generating = false;       // generated frames are being made
    double frame_interval = 0.0;   // seconds between real frames (the pacer's estimate)
    int multiplier = 2;            // real plus generated frames per game frame
    double expected_warp = 0.0;    // seconds one generated frame's warp is expected to take
    double stage_lead = 0.0;       // seconds a frame is drawn into the window ahead of its show
};

// The hold: how long after its capture a real frame goes on screen. Long enough for the worker's
// recent results (90th percentile of capture to result) and, while generating, for the generated
// frames shown before the real one and their warp. It grows at once and shrinks slowly, so real
// frames stay evenly spaced. Without a result for WORKER_SILENT the worker counts as gone and
// frames are not held.
class HoldEstimator {
public:
    // Added to the hold: scheduling slack.
    static constexpr double HOLD_MARGIN = 0.003;
    // Longest hold: a worker slower than this shows captured frames rather than add latency.
    static constexpr double MAX_HOLD = 0.2;
    // How fast a hold that is longer than needed shrinks, per real frame: by this share of the
    // excess, at least HOLD_EASE.
    static constexpr double HOLD_EASE = 0.001;
    static constexpr double HOLD_EASE_SHARE = 0.1;
    static constexpr double WORKER_SILENT = 1.0;
    // Result delays (capture to result there) that set the hold.
    static constexpr size_t DELAY_WINDOW = 30;
    static constexpr double DELAY_QUANTILE = 0.9;

    // `longest_in_intervals`: the hold never asks for more than this many frame intervals.
    explicit HoldEstimator(double longest_in_intervals) : _longest_in_intervals(longest_in_intervals) {}

    // A result was taken at `now`; `delay` is its capture-to-ready time when known.
    void result_taken(double now, std::optional<double> delay);
    // A real frame reached the screen at `presented_at`: the hold for the next one.
    void real_shown(double presented_at, const HoldInputs& inputs);
    double hold() const { return _hold; }

private:
    double _longest_in_intervals;
    double _hold = 0.0;
    SlidingWindow _delays{DELAY_WINDOW};
    double _last_result_at = 0.0;
};

// What the display loop is to do next.
enum class DisplayStep {
    Sleep,          // nothing is due before `at`: wait until then (or a new frame or result)
    Drop,           // frame `fid` is not shown (already counted): trace it
    ShowReal,       // draw `frame` and show it so that it reaches the screen at `at`
    ShowGenerated,  // warp `step` of `result`, draw it and show it at `at`, unless it is late
    Skip,           // a generated frame meant for `at` is not shown (already counted): trace it
};

struct DisplayAction {
    DisplayStep step = DisplayStep::Sleep;
    // Sleep: until when. ShowReal, ShowGenerated: the refresh the frame is meant to reach the
    // screen at. Skip: the refresh it was meant for.
    double at = 0.0;
    int64_t fid = 0;       // the real frame concerned: shown, dropped, or the one after a generated frame
    double content = 0.0;  // the moment of the game the picture shows, in frame ids
    // ShowReal: the picture (the upscale, or the captured frame when `upscaled` is false), the
    // captured frame, and when it was captured.
    ImageHandle frame;
    ImageHandle captured;
    bool upscaled = false;
    double captured_at = 0.0;
    // ShowGenerated: the pair's result and the moment to warp (valid until the next call of
    // shown, late or next), and the latest moment its show may start on time.
    const AIResult* result = nullptr;
    const FlowStep* flow_step = nullptr;
    double latest_start = 0.0;
};

// What the loop knows each pass about the rest of the pipeline.
struct DisplayConditions {
    bool generation_enabled = true;  // not paused by the user
    int multiplier = 2;              // real plus generated frames per game frame in effect
    double expected_warp = 0.0;      // seconds the next warp is expected to take
};

struct DisplaySchedulerSettings {
    bool generate_above_45 = false;  // generate also while the game runs above 45 fps
    // Added to the recent time of drawing a frame into the window (90th percentile): it is drawn
    // this much ahead of its show. 0 for a presenter that draws nothing.
    double stage_margin = 0.002;
};

// The figures of a run's display, counted as the scheduler decides.
struct DisplayCounts {
    int64_t real = 0;          // real frames shown
    int64_t generated = 0;     // generated frames shown
    int64_t skipped = 0;       // generated frames not shown (no refresh left, or late)
    int64_t not_upscaled = 0;  // real frames shown as captured
    int64_t dropped = 0;       // accepted frames the display could not show in time
};

class DisplayScheduler {
public:
    // Accepted frames waiting to be shown; older ones are dropped when the display lags. The
    // hold never asks for more than MAX_PENDING - 2 frame intervals.
    static constexpr size_t MAX_PENDING = 16;
    // A frame is dropped when the one after it has been due for this share of an interval.
    static constexpr double DROP_SLACK = 0.25;
    // Generated frames need at least this share of an interval between two real frames.
    static constexpr double MIN_GENERATED_SPAN = 0.25;
    // At a known refresh, a generated frame whose show would start later than this share of a
    // refresh period after it should have is dropped: it would reach the next refresh.
    static constexpr double LATE_REFRESH_SHARE = 0.25;
    static constexpr double DEFAULT_STAGE_MARGIN = 0.002;
    // The longest sleep asked for while no frame is waiting.
    static constexpr double IDLE_SLEEP = 0.1;

    explicit DisplayScheduler(const Clock& clock = pipeline_clock(), DisplaySchedulerSettings settings = {});

    // A frame the capture accepted, in capture order.
    void ingest_frame(int64_t fid, ImageHandle bgr, double captured_at);
    // A frame the capture accepted that was gone from the ring before the loop saw it: it and
    // every frame still waiting are dropped (next() hands them out as Drop, in order).
    void ingest_lost(int64_t fid);
    // A worker result taken at `now`; `source_captured_at`: when its newer frame was captured,
    // where the ring still knows (used when that frame is no longer waiting).
    void ingest_result(AIResult result, double now, std::optional<double> source_captured_at);
    // What the rest of the pipeline is doing; call every pass, before next().
    void set_conditions(const DisplayConditions& conditions);
    // Generated frames are being made (the user has not paused them and the game is slow enough).
    bool generating() const { return _generating; }

    // The next thing to do at `now`, with the display's refresh timing.
    DisplayAction next(double now, const RefreshTiming& refresh);
    // Drawing a frame into the window took `seconds` (sets how far ahead frames are drawn).
    void staged(double seconds);
    // The frame of a ShowReal or ShowGenerated action reached the screen at `presented_at`.
    void shown(const DisplayAction& action, double presented_at);
    // The frame of a ShowGenerated action was warped too late to be shown on time: not shown.
    void late(const DisplayAction& action);

    // How long before its show a frame is drawn.
    double stage_lead() const;

    DisplayCounts counts() const;
    size_t waiting() const { return _pending.size(); }
    double hold() const { return _hold.hold(); }
    const AdaptiveFramePacer& pacer() const { return _pacer; }
    const HonestFPSCounter& fps() const { return _fps; }
    const DistinctFrameCounter& distinct() const { return _distinct; }
    const LatencyRecorder& latency() const { return _latency; }

private:
    // An accepted game frame waiting for its turn as a real frame.
    struct PendingFrame {
        int64_t fid = 0;
        ImageHandle bgr;
        double captured_at = 0.0;
    };

    const Clock& _clock;
    DisplaySchedulerSettings _settings;
    AdaptiveFramePacer _pacer;
    HonestFPSCounter _fps;
    DistinctFrameCounter _distinct;
    LatencyRecorder _latency;
    HoldEstimator _hold{double(MAX_PENDING - 2)};
    RefreshAligner _aligner;

    std::deque<PendingFrame> _pending;
    std::deque<int64_t> _lost;             // frames dropped, not handed out as Drop yet
    std::map<int64_t, AIResult> _results;  // by the frame id of their newer frame
    DisplayConditions _conditions;
    bool _generating = false;
    int64_t _last_real_fid = -1;
    double _last_real_shown_at = 0.0;  // when the last real frame reached the screen
    size_t _generated_for_head = 0;    // generated frames shown or dropped before the next real one
    double _last_generated_at = 0.0;   // the target of the last generated frame shown
    int64_t _aligned_fid = -1;         // the frame whose refresh _aligned_due is
    double _aligned_due = 0.0;
    SlidingWindow _stage_times;        // seconds to draw a frame into the window

    std::atomic<int64_t> _real{0};
    std::atomic<int64_t> _generated{0};
    std::atomic<int64_t> _skipped{0};
    std::atomic<int64_t> _not_upscaled{0};
    std::atomic<int64_t> _dropped{0};
};

}  // namespace qex
