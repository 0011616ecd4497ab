// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/timing_stats.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace qex {

// Times calls one by one and reduces the list to mean, deviation and minimum. time_calls hands its
// list to timing_stats, whose early return avoids dividing by zero.
TimingStats timing_stats(const std::vector<double>& times_ms) {
    TimingStats s;
    if (times_ms.empty()) return s;
    const double n = static_cast<double>(times_ms.size());
    double sum = 0.0;
    for (double t : times_ms) sum += t;
    s.mean_ms = sum / n;
    double var = 0.0;
    // Needs the finished mean, hence a second pass: times 1 and 3 give mean 2, squares 1 + 1 and
    // deviation sqrt(2 / 2) = 1.
    for (double t : times_ms) var += (t - s.mean_ms) * (t - s.mean_ms);
    s.std_ms = std::sqrt(var / n);
    s.min_ms = *std::min_element(times_ms.begin(), times_ms.end());
    return s;
}

TimingStats time_calls(const std::function<void()>& op, int n, int warmup) {
    for (int i = 0; i < warmup; ++i) op();
    std::vector<double> times;
    // A negative n cast to size_t would ask for a huge reserve.
    times.reserve(n > 0 ? static_cast<size_t>(n) : 0);
    for (int i = 0; i < n; ++i) {
        const auto start = std::chrono::steady_clock::now();
        op();
        const auto end = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    return timing_stats(times);
}

}  // namespace qex
