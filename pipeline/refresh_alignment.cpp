// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/refresh_alignment.hpp"

#include <cmath>
#include <numbers>

namespace qex {

double RefreshAligner::refresh_for(const RefreshTiming& timing, double due) {
    if (timing.period <= 0.0 || timing.phase <= 0.0) return due;
    const double cycles = (due - timing.phase) / timing.period;
    const double angle = 2.0 * std::numbers::pi * (cycles - std::floor(cycles));
    const bool first = !_started;
    if (first) {
        _cos = std::cos(angle);
        _sin = std::sin(angle);
        _started = true;
    } else {
        _cos += FOLLOW * (std::cos(angle) - _cos);
        _sin += FOLLOW * (std::sin(angle) - _sin);
    }
    // The mean phase (in periods), and an offset that moves it to the middle of a period.
    const double mean = std::atan2(_sin, _cos) / (2.0 * std::numbers::pi);
    double wanted = 0.5 - mean;
    wanted -= std::round(wanted);  // the smallest move, in [-0.5, 0.5]
    if (first) {
        _offset = wanted;
    } else {
        double step = wanted - _offset;
        step -= std::round(step);  // the nearest way round the circle
        _offset += step;
        if (_offset < -OFFSET_REACH) _offset += 1.0;
        if (_offset >= OFFSET_REACH) _offset -= 1.0;
    }
    return next_refresh(timing, due + _offset * timing.period);
}

}  // namespace qex
