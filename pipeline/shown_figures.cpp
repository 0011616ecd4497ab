// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/shown_figures.hpp"

#include <algorithm>
#include <cmath>

namespace qex {

// Keeps running figures under a mutex in each object. One class stores a timestamp for each change
// of picture and derives a rate from the window's ends; the other puts every delay both into a
// sliding window, sorted on demand, and into fixed bins, so that a long run needs no growing
// memory.
DistinctFrameCounter::DistinctFrameCounter(size_t window, const Clock& clock)
    : _clock(clock), _timestamps(window) {}

void DistinctFrameCounter::shown(double content) {
    const double now = _clock.now();
    std::lock_guard lock(_lock);
    // The flag lets a first picture with content 0.0 count, although it equals the initial
    // _last_content.
    if (_any && content == _last_content) return;
    _any = true;
    _last_content = content;
    ++_total;
    _timestamps.push(now);
}

double DistinctFrameCounter::fps() const {
    std::lock_guard lock(_lock);
    if (_timestamps.size() < 2) return 0.0;
    const double span = _timestamps.newest() - _timestamps.oldest();
    // N timestamps enclose N - 1 intervals: 3 of them over 0.5 s give 2 / 0.5 = 4 fps.
    return span > 0.0 ? double(_timestamps.size() - 1) / span : 0.0;
}

int64_t DistinctFrameCounter::total() const {
    std::lock_guard lock(_lock);
    return _total;
}

double quantile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(fraction * double(values.size()));
    // Ranks start at 1: for 10 values and 0.9 the rank is 9, so index 8. The clamp keeps fraction
    // 0 on the smallest value.
    const size_t index = size_t(std::clamp(rank, 1.0, double(values.size()))) - 1;
    return values[index];
}

LatencyRecorder::LatencyRecorder(size_t window)
    : _recent(window), _bins(size_t(MAX_SECONDS / BIN_SECONDS) + 1, 0) {}

void LatencyRecorder::record(double seconds) {
    const double clamped = std::clamp(seconds, 0.0, MAX_SECONDS);
    std::lock_guard lock(_lock);
    _recent.push(seconds);
    // Only the bins use the clamped value; the window keeps the delay as given. A delay of 0.0012
    // s falls in bin 2, which whole_run reports as 0.00125 s.
    ++_bins[std::min(_bins.size() - 1, size_t(clamped / BIN_SECONDS))];
    ++_count;
}

double LatencyRecorder::recent(double fraction) const {
    std::lock_guard lock(_lock);
    return quantile(_recent.values(), fraction);
}

double LatencyRecorder::whole_run(double fraction) const {
    std::lock_guard lock(_lock);
    if (_count == 0) return 0.0;
    const int64_t rank = std::max<int64_t>(1, int64_t(std::ceil(fraction * double(_count))));
    int64_t seen = 0;
    for (size_t i = 0; i < _bins.size(); ++i) {
        seen += _bins[i];
        if (seen >= rank) return (double(i) + 0.5) * BIN_SECONDS;  // the middle of the bin
    }
    return MAX_SECONDS;
}

int64_t LatencyRecorder::count() const {
    std::lock_guard lock(_lock);
    return _count;
}

}  // namespace qex
