// SPDX-License-Identifier: GPL-3.0-or-later
// Timing statistics: mean, population standard deviation and minimum of the times given, zeros
// when there are none (a benchmark asked for 0 runs), and time_calls counting its calls.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "core/timing_stats.hpp"

namespace qex {
namespace {

TEST(TimingStats, SummarisesTheTimesGiven) {
    struct Case {
        std::vector<double> times_ms;
        double mean_ms, std_ms, min_ms;
    };
    const std::vector<Case> cases = {
        {{}, 0.0, 0.0, 0.0},
        {{2.5}, 2.5, 0.0, 2.5},
        {{1.0, 2.0, 3.0, 4.0}, 2.5, std::sqrt(1.25), 1.0},  // divisor n, not n - 1
        {{9.0, 1.0, 5.0}, 5.0, std::sqrt(32.0 / 3.0), 1.0},
    };
    for (const Case& c : cases) {
        const TimingStats s = timing_stats(c.times_ms);
        EXPECT_DOUBLE_EQ(s.mean_ms, c.mean_ms) << c.times_ms.size();
        EXPECT_DOUBLE_EQ(s.std_ms, c.std_ms) << c.times_ms.size();
        EXPECT_DOUBLE_EQ(s.min_ms, c.min_ms) << c.times_ms.size();
        EXPECT_FALSE(std::isnan(s.mean_ms) || std::isnan(s.std_ms));
    }
}

TEST(TimingStats, TimeCallsRunsWarmupThenTimedCalls) {
    struct Case {
        int n, warmup, calls;
    };
    for (const Case& c : std::vector<Case>{{5, 2, 7}, {1, 0, 1}, {0, 3, 3}, {-2, 0, 0}}) {
        int calls = 0;
        const TimingStats s = time_calls([&] { ++calls; }, c.n, c.warmup);
        EXPECT_EQ(calls, c.calls) << c.n << " runs, " << c.warmup << " warm-up";
        if (c.n <= 0) {
            EXPECT_EQ(s.mean_ms, 0.0);
            EXPECT_EQ(s.std_ms, 0.0);
            EXPECT_EQ(s.min_ms, 0.0);
        } else {
            EXPECT_GE(s.min_ms, 0.0);
            EXPECT_LE(s.min_ms, s.mean_ms);
        }
    }
}

}  // namespace
}  // namespace qex
