// SPDX-License-Identifier: GPL-3.0-or-later
// Timing statistics of repeated calls, in milliseconds: what the diagnostics' speed comparison
// and the companion performance benchmark report for every operation.
#pragma once

#include <functional>
#include <vector>

namespace qex {

struct TimingStats {
    double mean_ms = 0.0;
    double std_ms = 0.0;  // population standard deviation (divisor n)
    double min_ms = 0.0;
};

// The statistics of the given times; all zero when there are none.
TimingStats timing_stats(const std::vector<double>& times_ms);

// Calls `op` warmup times untimed, then n times, timing each call alone (steady clock). n <= 0
// times nothing and gives zeros.
TimingStats time_calls(const std::function<void()>& op, int n, int warmup);

}  // namespace qex
