// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/frame_pacer.hpp"

#include <cmath>

namespace qex {

// Averages the gaps between real frames into one interval, from which the game rate, midpoint,
// lateness limit and on-time band all follow. Until a gap is accepted the initial 1/30 s stands
// in, so the rate reads 30 fps and generation is allowed.
AdaptiveFramePacer::AdaptiveFramePacer(const Clock& clock) : _clock(clock) {}

void AdaptiveFramePacer::register_real_frame(double timestamp) {
    std::lock_guard lock(_lock);
    if (_last_real_time > 0.0) {
        const double dt = timestamp - _last_real_time;
        if (dt > MIN_INTERVAL && dt < MAX_INTERVAL) {
            _interval_history.push(dt);
            _frame_interval = _interval_history.mean();
        }
    }
    // Moves on even when the gap was rejected, so the next gap after a long pause starts from this
    // frame.
    _last_real_time = timestamp;
}

double AdaptiveFramePacer::estimated_game_fps() const {
    std::lock_guard lock(_lock);
    return _frame_interval > 0.0 ? 1.0 / _frame_interval : 0.0;
}

bool AdaptiveFramePacer::should_interpolate() const {
    return estimated_game_fps() <= MAX_INTERP_GAME_FPS;
}

double AdaptiveFramePacer::wait_for_midpoint(double real_display_time) const {
    const double target = real_display_time + 0.5 * frame_interval();
    wait_until(target);
    return target;
}

void AdaptiveFramePacer::wait_until(double t) const {
    const double wait = t - _clock.now();
    if (wait <= 0.0) return;
    // A 10 ms wait sleeps 9 ms and spins the last one.
    if (wait > SPIN_ONLY_BELOW) _clock.sleep(wait - SPIN_MARGIN);
    while (_clock.now() < t) {
    }
}

bool AdaptiveFramePacer::is_too_late(double target_time) const {
    const double now = _clock.now();
    return now > target_time + LATE_FRACTION * frame_interval();
}

void AdaptiveFramePacer::record_interp_display(double target_time, double actual_time) {
    std::lock_guard lock(_lock);
    ++_total;
    // Reads the field directly because frame_interval() would lock the same non-recursive mutex
    // again. At 1/30 s the band is 5 ms either side.
    if (std::abs(actual_time - target_time) <= ON_TIME_FRACTION * _frame_interval) ++_on_time;
}

double AdaptiveFramePacer::hit_rate() const {
    std::lock_guard lock(_lock);
    return _total > 0 ? static_cast<double>(_on_time) / static_cast<double>(_total) * 100.0 : 100.0;
}

double AdaptiveFramePacer::frame_interval() const {
    std::lock_guard lock(_lock);
    return _frame_interval;
}

}  // namespace qex
