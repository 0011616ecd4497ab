// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include "fake_clock.hpp"
#include "pipeline/fps_counter.hpp"

namespace qex {
namespace {

using testing_support::FakeClock;

void tick_at(HonestFPSCounter& counter, FakeClock& clock, double t) {
    clock.t = t;
    counter.tick();
}

TEST(HonestFPSCounter, NeedsTwoTicksAndAPositiveSpan) {
    FakeClock clock;
    HonestFPSCounter counter(120, clock);
    EXPECT_EQ(counter.fps(), 0.0);
    tick_at(counter, clock, 5.0);
    EXPECT_EQ(counter.fps(), 0.0);
    tick_at(counter, clock, 5.0);  // same clock reading: span 0
    EXPECT_EQ(counter.fps(), 0.0);
}

TEST(HonestFPSCounter, ThreeTicksASixtyFourthApartRead64) {
    FakeClock clock;
    HonestFPSCounter counter(120, clock);
    for (int i = 0; i < 3; ++i) tick_at(counter, clock, 1.0 + i * 0.015625);
    EXPECT_EQ(counter.fps(), 64.0);
}

TEST(HonestFPSCounter, WindowKeepsTheLatest120Ticks) {
    FakeClock clock;
    HonestFPSCounter counter(120, clock);
    // One early tick, then 120 ticks 10 ms apart: once the early tick has left the window the
    // rate is 119 intervals over 1.19 s.
    tick_at(counter, clock, 1.0);
    for (int i = 0; i < 119; ++i) tick_at(counter, clock, 50.0 + i * 0.01);
    EXPECT_NEAR(counter.fps(), 119.0 / (50.0 + 118 * 0.01 - 1.0), 1e-9);  // early tick still in
    tick_at(counter, clock, 50.0 + 119 * 0.01);                             // the 121st tick
    EXPECT_NEAR(counter.fps(), 100.0, 1e-9);
}

TEST(HonestFPSCounter, ProductionClockCountsRealTicks) {
    HonestFPSCounter counter;
    counter.tick();
    pipeline_sleep(0.01);
    counter.tick();
    EXPECT_GT(counter.fps(), 0.0);
    EXPECT_LT(counter.fps(), 100.0 + 1e-9);  // at least 10 ms passed between the two ticks
}

}  // namespace
}  // namespace qex
