// SPDX-License-Identifier: GPL-3.0-or-later
// Refresh instants of a display (nearest, next, when a show must start) and the aligner that
// puts real frames on refreshes with steady spacing, over due times that jitter near and away
// from a refresh instant.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "pipeline/refresh_alignment.hpp"
#include "platform/presenter.hpp"

namespace qex {
namespace {

constexpr double PERIOD = 1.0 / 60.0;
constexpr double PHASE = 100.004;

RefreshTiming sixty_hz(bool swap_waits = false, double swap_seconds = 0.0015) {
    return RefreshTiming{PERIOD, PHASE, swap_waits, swap_seconds};
}

struct InstantCase {
    const char* name;
    double t;           // in periods after PHASE
    double nearest;     // refresh index
    double next;
};

class RefreshInstants : public ::testing::TestWithParam<InstantCase> {};

TEST_P(RefreshInstants, NearestAndNextRefresh) {
    const InstantCase& c = GetParam();
    const double t = PHASE + c.t * PERIOD;
    EXPECT_NEAR(nearest_refresh(sixty_hz(), t), PHASE + c.nearest * PERIOD, 1e-9);
    EXPECT_NEAR(next_refresh(sixty_hz(), t), PHASE + c.next * PERIOD, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Display, RefreshInstants,
                         ::testing::Values(InstantCase{"OnARefresh", 3.0, 3.0, 3.0},
                                           InstantCase{"JustAfter", 3.1, 3.0, 4.0},
                                           InstantCase{"JustBefore", 2.9, 3.0, 3.0},
                                           InstantCase{"PastTheMiddle", 3.6, 4.0, 4.0},
                                           InstantCase{"BeforeThePhase", -1.2, -1.0, -1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RefreshInstantsUnknown, AnUnknownTimingLeavesTimesAsTheyAre) {
    for (const RefreshTiming& unknown : {RefreshTiming{}, RefreshTiming{PERIOD, 0.0, false, 0.0}}) {
        EXPECT_EQ(nearest_refresh(unknown, 123.456), 123.456);
        EXPECT_EQ(next_refresh(unknown, 123.456), 123.456);
    }
}

TEST(ShowStart, ASwapThatWaitsStartsWithinThePeriodBeforeItsRefreshElseItsDurationAhead) {
    const double target = PHASE + 10 * PERIOD;
    EXPECT_NEAR(show_start_for(sixty_hz(true), target), target - PERIOD / 2, 1e-12);
    EXPECT_NEAR(show_start_for(sixty_hz(false, 0.0015), target), target - 0.0015, 1e-12);
}

struct JitterCase {
    const char* name;
    double start;   // where the first due time lies within its period (0 = on a refresh)
    double jitter;  // due times move by up to this many seconds either way
};

class AlignerSpacing : public ::testing::TestWithParam<JitterCase> {};

// Frames due every 1/30 s with jitter: after a few frames every real frame is two refreshes
// after the one before it (room for one generated frame between each), even when the due times
// straddle a refresh instant, and none is shown before its due time by more than the jitter.
TEST_P(AlignerSpacing, RealFramesOnEverySecondRefresh) {
    const JitterCase& c = GetParam();
    RefreshAligner aligner;
    std::vector<double> refreshes;
    const double jitter_steps[] = {1.0, -1.0, 0.3, -0.7, 0.9, -0.2};
    for (int i = 0; i < 60; ++i) {
        const double due = PHASE + (c.start + 2.0 * i) * PERIOD + c.jitter * jitter_steps[i % 6];
        const double refresh = aligner.refresh_for(sixty_hz(), due);
        EXPECT_GE(refresh, due - c.jitter - 1e-9) << "frame " << i;
        EXPECT_LE(refresh, due + 1.15 * PERIOD + c.jitter + 1e-9) << "frame " << i;
        const double index = (refresh - PHASE) / PERIOD;
        EXPECT_NEAR(index, std::round(index), 1e-6) << "a refresh instant";
        refreshes.push_back(refresh);
    }
    for (size_t i = 10; i < refreshes.size(); ++i)
        EXPECT_NEAR(refreshes[i] - refreshes[i - 1], 2 * PERIOD, 1e-6) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(Display, AlignerSpacing,
                         ::testing::Values(JitterCase{"OnARefresh", 0.0, 0.002},
                                           JitterCase{"JustBeforeARefresh", 0.95, 0.002},
                                           JitterCase{"MidPeriod", 0.5, 0.002},
                                           JitterCase{"NoJitter", 0.3, 0.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AlignerDrift, DueTimesDriftingByAPeriodMoveTheRefreshesOnceNotBackAndForth) {
    RefreshAligner aligner;
    int short_gaps = 0;
    int long_gaps = 0;
    double previous = 0.0;
    for (int i = 0; i < 200; ++i) {
        // The hold shrinks by 0.1 ms a frame: over 200 frames more than one period.
        const double due = PHASE + 2.0 * i * PERIOD - 0.0001 * i + (i % 2 ? 0.001 : -0.001);
        const double refresh = aligner.refresh_for(sixty_hz(), due);
        if (i > 0) {
            const double gap = (refresh - previous) / PERIOD;
            short_gaps += gap < 1.5 ? 1 : 0;
            long_gaps += gap > 2.5 ? 1 : 0;
        }
        previous = refresh;
    }
    EXPECT_LE(short_gaps, 1);
    EXPECT_EQ(long_gaps, 0);
}

TEST(AlignerUnknown, WithoutTimingTheDueTimeItself) {
    RefreshAligner aligner;
    EXPECT_EQ(aligner.refresh_for(RefreshTiming{}, 55.5), 55.5);
}

}  // namespace
}  // namespace qex
