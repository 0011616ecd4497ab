// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cmath>

#include "fake_clock.hpp"
#include "pipeline/frame_pacer.hpp"

namespace qex {
namespace {

using testing_support::FakeClock;

TEST(AdaptiveFramePacer, NewPacerReads30FpsGeneratesAndHits100) {
    FakeClock clock;
    AdaptiveFramePacer pacer(clock);
    EXPECT_EQ(pacer.estimated_game_fps(), 30.0);
    EXPECT_EQ(pacer.frame_interval(), 1.0 / 30.0);
    EXPECT_TRUE(pacer.should_interpolate());
    EXPECT_EQ(pacer.hit_rate(), 100.0);
}

struct IntervalCase {
    double t0, t1;
    double interval;  // the estimate afterwards
    bool interpolate;
};

class PacerTwoRegistrations : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(PacerTwoRegistrations, EstimateFollowsOnlyIntervalsInsideTheBounds) {
    const IntervalCase c = GetParam();
    FakeClock clock;
    AdaptiveFramePacer pacer(clock);
    pacer.register_real_frame(c.t0);
    EXPECT_EQ(pacer.frame_interval(), 1.0 / 30.0);  // the first registration only records
    pacer.register_real_frame(c.t1);
    EXPECT_EQ(pacer.frame_interval(), c.interval);
    EXPECT_EQ(pacer.should_interpolate(), c.interpolate);
    // The later time was recorded whether or not the interval counted: a 50 ms step from it
    // enters the estimate.
    pacer.register_real_frame(c.t1 + 0.05);
    EXPECT_NE(pacer.frame_interval(), c.interval);
}

INSTANTIATE_TEST_SUITE_P(
    Intervals, PacerTwoRegistrations,
    ::testing::Values(IntervalCase{1.0, 1.015625, 0.015625, false},  // 64 fps
                      IntervalCase{1.0, 1.03125, 0.03125, true},     // 32 fps
                      IntervalCase{1.0, 1.0005, 1.0 / 30.0, true},   // below 1 ms: ignored
                      IntervalCase{1.0, 1.25, 1.0 / 30.0, true},     // 200 ms or more: ignored
                      IntervalCase{0.001, 0.002, 1.0 / 30.0, true},  // exactly 0.001: ignored
                      IntervalCase{0.2, 0.4, 1.0 / 30.0, true},      // exactly 0.2: ignored
                      IntervalCase{1.0 / 45.0, 2.0 / 45.0, 1.0 / 45.0, true}));  // exactly 45 fps

TEST(AdaptiveFramePacer, ExactlyFortyFiveFpsStillGenerates) {
    FakeClock clock;
    AdaptiveFramePacer pacer(clock);
    pacer.register_real_frame(1.0 / 45.0);
    pacer.register_real_frame(2.0 / 45.0);  // the difference is exactly the double 1/45
    EXPECT_EQ(pacer.estimated_game_fps(), 45.0);
    EXPECT_TRUE(pacer.should_interpolate());
}

TEST(AdaptiveFramePacer, EstimateIsTheMeanOfTheLatest30Intervals) {
    FakeClock clock;
    AdaptiveFramePacer pacer(clock);
    double t = 1.0;
    pacer.register_real_frame(t);
    // 30 intervals of 1/64 s, then 30 of 1/32 s: the first ones have left the window.
    for (int i = 0; i < 30; ++i) pacer.register_real_frame(t += 0.015625);
    EXPECT_NEAR(pacer.frame_interval(), 0.015625, 1e-12);
    for (int i = 0; i < 15; ++i) pacer.register_real_frame(t += 0.03125);
    EXPECT_NEAR(pacer.frame_interval(), (15 * 0.015625 + 15 * 0.03125) / 30, 1e-12);
    for (int i = 0; i < 15; ++i) pacer.register_real_frame(t += 0.03125);
    EXPECT_NEAR(pacer.frame_interval(), 0.03125, 1e-12);
    EXPECT_NEAR(pacer.estimated_game_fps(), 32.0, 1e-9);
}

TEST(AdaptiveFramePacer, LateToleranceIsStrictAtItsBound) {
    FakeClock clock;
    AdaptiveFramePacer pacer(clock);
    const double target = 10.0;
    const double bound = target + 0.35 * pacer.frame_interval();
    clock.t = bound;
    EXPECT_FALSE(pacer.is_too_late(target));
    clock.t = std::nextafter(bound, 1e9);
    EXPECT_TRUE(pacer.is_too_late(target));
    clock.t = target - 0.02;  // early is never late
    EXPECT_FALSE(pacer.is_too_late(target));
}

TEST(AdaptiveFramePacer, OnTimeToleranceIsInclusiveAndUsesTheCurrentEstimate) {
    FakeClock clock;
    AdaptiveFramePacer pacer(clock);
    const double tol = 0.15 * pacer.frame_interval();  // 5 ms with the initial estimate
    // Times chosen so that the differences are exactly the tolerance in binary floating point.
    pacer.record_interp_display(tol, 2.0 * tol);                          // late by it: on time
    pacer.record_interp_display(2.0 * tol, tol);                          // early by it: on time
    pacer.record_interp_display(tol, std::nextafter(2.0 * tol, 1e9));     // a hair more: not
    pacer.record_interp_display(10.0, 10.5);                              // far off
    EXPECT_EQ(pacer.hit_rate(), 50.0);

    // With a 1/64 s estimate the tolerance shrinks to about 2.3 ms.
    pacer.register_real_frame(1.0);
    pacer.register_real_frame(1.015625);
    pacer.record_interp_display(10.0, 10.004);  // on time only under the old estimate
    EXPECT_EQ(pacer.hit_rate(), 40.0);
}

TEST(AdaptiveFramePacer, MidpointSleepsToAMillisecondBeforeThenSpins) {
    FakeClock clock(100.0, 0.0001);  // each read advances 0.1 ms
    AdaptiveFramePacer pacer(clock);
    pacer.register_real_frame(1.0);
    pacer.register_real_frame(1.03125);  // interval 1/32 s
    const double shown = 100.0;
    clock.t = shown;
    const double target = pacer.wait_for_midpoint(shown);
    EXPECT_EQ(target, shown + 0.5 * 0.03125);
    ASSERT_EQ(clock.sleeps.size(), 1u);
    // The wait was computed right after the first read of the clock (at `shown`).
    EXPECT_NEAR(clock.sleeps[0], target - shown - 0.001, 1e-12);
    EXPECT_GE(clock.t - clock.step, target);         // it left only once the clock reached target
    EXPECT_LT(clock.t - clock.step, target + 0.0002);  // ... and at once then
    EXPECT_GT(clock.reads, 5);                          // the last millisecond was spun
}

TEST(AdaptiveFramePacer, MidpointWithinTwoMillisecondsOnlySpins) {
    FakeClock clock(100.0, 0.0001);
    AdaptiveFramePacer pacer(clock);
    // Target 16.67 ms after `shown`; the clock already stands 15.2 ms later: 1.47 ms remain.
    const double shown = 100.0;
    clock.t = shown + 0.0152;
    const double target = pacer.wait_for_midpoint(shown);
    EXPECT_EQ(target, shown + 0.5 / 30.0);
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_GE(clock.t - clock.step, target);
}

TEST(AdaptiveFramePacer, MidpointAlreadyPassedReturnsTheTargetAtOnce) {
    FakeClock clock(100.0, 0.0001);
    AdaptiveFramePacer pacer(clock);
    clock.t = 100.5;
    const double target = pacer.wait_for_midpoint(100.0);
    EXPECT_EQ(target, 100.0 + 0.5 / 30.0);  // the computed target, not the time of waking
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(clock.reads, 1);
    EXPECT_TRUE(pacer.is_too_late(target));
}

TEST(AdaptiveFramePacer, OnTheRealClockTheWaitForTheMidpointNeverEndsEarly) {
    // How late the wake-up is depends on the machine and is measured by the benchmarks; that it
    // is never early, whatever the sleeps of the real clock do, is the pacer's.
    AdaptiveFramePacer pacer;
    for (const double ahead : {0.0, 0.001, 0.01}) {
        const double shown = pipeline_now() + ahead;
        const double target = pacer.wait_for_midpoint(shown);
        const double woke = pipeline_now();
        EXPECT_EQ(target, shown + 0.5 / 30.0);
        EXPECT_GE(woke, target) << "woke " << (target - woke) * 1000.0 << " ms early";
    }
}

}  // namespace
}  // namespace qex
