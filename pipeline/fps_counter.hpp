// SPDX-License-Identifier: GPL-3.0-or-later
// HonestFPSCounter: the rate of frames actually shown (real and generated) over a sliding window
// of display times.
//
// Thread contract: the display loop ticks and reads; other threads may read fps at any time.
// One mutex of its own guards the window.
#pragma once

#include <cstddef>
#include <mutex>

#include "core/sliding_window.hpp"
#include "pipeline/pipeline_clock.hpp"

namespace qex {

class HonestFPSCounter {
public:
    explicit HonestFPSCounter(size_t window = 120, const Clock& clock = pipeline_clock());

    // Records one shown frame at the clock's current time.
    void tick();
    // (ticks - 1) / span of the window; 0.0 with fewer than 2 ticks or a zero span.
    double fps() const;

private:
    const Clock& _clock;
    SlidingWindow _timestamps;
    mutable std::mutex _lock;
};

}  // namespace qex
