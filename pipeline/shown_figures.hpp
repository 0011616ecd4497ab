// SPDX-License-Identifier: GPL-3.0-or-later
// Honest figures of what reached the screen: DistinctFrameCounter counts pictures that differ
// from the one shown before them (a picture shown again is not a new frame), and
// LatencyRecorder keeps the delay from a game frame's capture to its real frame on screen, over
// a recent window (live figures) and over the whole run (the closing report).
//
// Thread contract: the display loop records; other threads (hotkeys) may read at any time. Each
// object guards its members with a mutex of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "pipeline/pipeline_clock.hpp"
#include "core/sliding_window.hpp"

namespace qex {

class DistinctFrameCounter {
public:
    explicit DistinctFrameCounter(size_t window = 120, const Clock& clock = pipeline_clock());

    // One shown picture, named by the moment of the game it shows (a frame id, or a fraction
    // between two for a generated frame). Counted only when it differs from the one before.
    void shown(double content);
    // Distinct pictures per second over the window; 0.0 with fewer than two.
    double fps() const;
    // Distinct pictures over the whole run.
    int64_t total() const;

private:
    const Clock& _clock;
    SlidingWindow _timestamps;
    bool _any = false;
    double _last_content = 0.0;
    int64_t _total = 0;
    mutable std::mutex _lock;
};

class LatencyRecorder {
public:
    static constexpr double BIN_SECONDS = 0.0005;  // resolution of the whole-run figures
    static constexpr double MAX_SECONDS = 2.0;     // longer delays count in the last bin

    explicit LatencyRecorder(size_t window = 120);

    void record(double seconds);
    // The fraction-quantile (0.5 median, 0.9 90th percentile) in seconds: over the window
    // (recent) or over every recorded value (whole run, to the bin's resolution); 0.0 when
    // nothing was recorded.
    double recent(double fraction) const;
    double whole_run(double fraction) const;
    int64_t count() const;

private:
    SlidingWindow _recent;
    std::vector<int64_t> _bins;
    int64_t _count = 0;
    mutable std::mutex _lock;
};

// The fraction-quantile of `values` (nearest rank); 0.0 for none.
double quantile(std::vector<double> values, double fraction);

}  // namespace qex
