// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/worker_schedule.hpp"

#include <algorithm>

namespace qex {

double WorkerSchedule::expected_wait(double captured_at, const Expected& expected) const {
    const double start = std::max(captured_at, _worker_free);
    const double synthesis_start = std::max(start + expected.pair, _synthesis_free);
    return synthesis_start - (captured_at + expected.pair);
}

bool WorkerSchedule::admits(double captured_at, double interval, const Expected& expected) const {
    if (interval <= 0.0) return true;
    return expected_wait(captured_at, expected) <= QUEUE_SLACK_SHARE * interval;
}

void WorkerSchedule::processed(double captured_at, double worker_seconds, double synthesis) {
    // The worker's time for a frame includes its wait for the synthesis before it (results go
    // out in frame order), so the synthesizer is free when the worker is, but for this frame's.
    _worker_free = std::max(captured_at, _worker_free) + std::max(0.0, worker_seconds);
    _synthesis_free = _worker_free + std::max(0.0, synthesis);
}

}  // namespace qex
