// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/presenter.hpp"

#include <cmath>

namespace qex {

namespace {

bool known(const RefreshTiming& timing) { return timing.period > 0.0 && timing.phase > 0.0; }

}  // namespace

double nearest_refresh(const RefreshTiming& timing, double t) {
    if (!known(timing)) return t;
    return timing.phase + std::round((t - timing.phase) / timing.period) * timing.period;
}

double next_refresh(const RefreshTiming& timing, double t) {
    if (!known(timing)) return t;
    // A hair of tolerance, so that an instant computed from the grid maps to itself.
    return timing.phase + std::ceil((t - timing.phase) / timing.period - 1e-6) * timing.period;
}

double show_start_for(const RefreshTiming& timing, double target) {
    if (timing.swap_waits && timing.period > 0.0) return target - 0.5 * timing.period;
    return target - timing.swap_seconds;
}

}  // namespace qex
