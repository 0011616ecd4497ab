// SPDX-License-Identifier: GPL-3.0-or-later
// AdaptiveFramePacer: learns the interval between real frames from their display times, decides
// whether generated frames are worth making at the current game rate, waits until the midpoint
// between two real frames, judges lateness and keeps the on-time rate of generated frames.
//
// Thread contract: the display loop calls everything; other threads may read
// estimated_game_fps and hit_rate at any time. One mutex of its own guards the members;
// wait_for_midpoint reads the interval under it and then sleeps and spins without it.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/sliding_window.hpp"
#include "pipeline/pipeline_clock.hpp"

namespace qex {

class AdaptiveFramePacer {
public:
    // Generation runs only at or below this game rate.
    static constexpr double MAX_INTERP_GAME_FPS = 45.0;
    // Intervals outside (MIN_INTERVAL, MAX_INTERVAL) seconds never enter the estimate.
    static constexpr double MIN_INTERVAL = 0.001;
    static constexpr double MAX_INTERVAL = 0.2;
    static constexpr size_t INTERVAL_WINDOW = 30;
    static constexpr double INITIAL_INTERVAL = 1.0 / 30.0;
    // A generated frame later than this fraction of an interval is dropped.
    static constexpr double LATE_FRACTION = 0.35;
    // A generated frame within this fraction of an interval of its target is on time.
    static constexpr double ON_TIME_FRACTION = 0.15;
    // The coarse sleep ends this long before the target; the rest is spent spinning.
    static constexpr double SPIN_MARGIN = 0.001;
    // Waits up to this long are spun entirely.
    static constexpr double SPIN_ONLY_BELOW = 0.002;

    explicit AdaptiveFramePacer(const Clock& clock = pipeline_clock());

    void register_real_frame(double timestamp);
    bool should_interpolate() const;
    // Blocks until real_display_time + half an interval and returns that target (at once when it
    // has already passed).
    double wait_for_midpoint(double real_display_time) const;
    // Blocks until `t` on the pacer's clock (at once when it has passed): sleeps until
    // SPIN_MARGIN before it, then spins, so that a coarse wake-up does not make it late.
    void wait_until(double t) const;
    bool is_too_late(double target_time) const;
    void record_interp_display(double target_time, double actual_time);
    // Percentage of generated frames shown on time; 100.0 before any was recorded.
    double hit_rate() const;
    double estimated_game_fps() const;

    // Current interval estimate in seconds.
    double frame_interval() const;

private:
    const Clock& _clock;
    double _last_real_time = 0.0;
    double _frame_interval = INITIAL_INTERVAL;
    SlidingWindow _interval_history{INTERVAL_WINDOW};
    int64_t _on_time = 0;
    int64_t _total = 0;
    mutable std::mutex _lock;
};

}  // namespace qex
