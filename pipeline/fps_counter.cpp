// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/fps_counter.hpp"

namespace qex {

// Keeps recent display times in a bounded window under a mutex and derives the rate only when
// asked.
HonestFPSCounter::HonestFPSCounter(size_t window, const Clock& clock)
    : _clock(clock), _timestamps(window) {}

void HonestFPSCounter::tick() {
    const double now = _clock.now();
    std::lock_guard lock(_lock);
    _timestamps.push(now);
}

double HonestFPSCounter::fps() const {
    std::lock_guard lock(_lock);
    if (_timestamps.size() < 2) return 0.0;
    const double span = _timestamps.newest() - _timestamps.oldest();
    if (span <= 0.0) return 0.0;
    // Three ticks bound two intervals, so a 0.1 s span gives 20 fps.
    return static_cast<double>(_timestamps.size() - 1) / span;
}

}  // namespace qex
