// SPDX-License-Identifier: GPL-3.0-or-later
// The motion-adaptive timestep: the thresholds, the straight line between them, which planes and
// batch item count, and swapped thresholds.
#include <gtest/gtest.h>

#include "ultra/adaptive_timestep.hpp"

namespace qex {
namespace {

// The tests feed small flows whose mean displacement length is easy to work out by hand and
// compare the resulting timestep: 0.5 up to the low threshold, 0.35 from the high one, and a
// straight line between. Most flows are uniform, so the mean is simply the length of (dx, dy).
constexpr int H = 12;
constexpr int W = 20;

// A flow whose frame-0 displacement is (dx, dy) everywhere and whose frame-1 planes hold `other`.
FlowField uniform_flow(float dx, float dy, float other = 0.0f, int batch = 1) {
    // All planes start as `other`; the loop then overwrites only the first two planes of batch
    // item 0, so any further item keeps `other` throughout.
    FlowField flow({batch, 4, H, W}, other);
    const size_t plane = static_cast<size_t>(H) * W;
    for (size_t i = 0; i < plane; ++i) {
        flow[i] = dx;
        flow[plane + i] = dy;
    }
    return flow;
}

TEST(AdaptiveTimestep, Defaults) {
    const AdaptiveTimestep adaptive;
    EXPECT_FLOAT_EQ(adaptive.low_thresh(), 2.0f);
    EXPECT_FLOAT_EQ(adaptive.high_thresh(), 8.0f);
}

TEST(AdaptiveTimestep, TimestepFollowsTheMeanMotion) {
    struct Case {
        float dx;
        float dy;
        double timestep;
    };
    const AdaptiveTimestep adaptive;
    // The length of (dx, dy) decides, not its sign: (3, 4) has length 5, so 0.5 - 0.15 * (5 - 2) /
    // (8 - 2) = 0.425, while (0, -8) reaches the upper limit.
    for (const Case c : {Case{0, 0, 0.5}, Case{3, 4, 0.425}, Case{6, 8, 0.35}, Case{2, 0, 0.5},
                         Case{0, -8, 0.35}, Case{5, 0, 0.425},
                         Case{30, 40, 0.35}, Case{0, 3.5f, 0.5 - 0.15 * 1.5 / 6.0}}) {
        EXPECT_NEAR(adaptive.compute_timestep(uniform_flow(c.dx, c.dy)), c.timestep, 1e-12)
            << c.dx << ", " << c.dy;
    }
}

TEST(AdaptiveTimestep, BoundsAreExact) {
    const AdaptiveTimestep adaptive;
    EXPECT_EQ(adaptive.compute_timestep(uniform_flow(2, 0)), 0.5);
    EXPECT_EQ(adaptive.compute_timestep(uniform_flow(8, 0)), 0.35);
    EXPECT_LT(adaptive.compute_timestep(uniform_flow(2.001f, 0)), 0.5);
    EXPECT_GT(adaptive.compute_timestep(uniform_flow(7.999f, 0)), 0.35);
}

TEST(AdaptiveTimestep, ReadsOnlyFrameZeroPlanesOfBatchItemZero) {
    const AdaptiveTimestep adaptive;
    // Counting the frame-1 planes, filled with 50, would pull the result down to 0.35.
    EXPECT_EQ(adaptive.compute_timestep(uniform_flow(0, 0, 50.0f)), 0.5);
    // A second batch item full of motion is not looked at.
    FlowField flow = uniform_flow(3, 4, 0.0f, 2);
    for (size_t i = flow.size() / 2; i < flow.size(); ++i) flow[i] = 100.0f;
    EXPECT_NEAR(adaptive.compute_timestep(flow), 0.425, 1e-12);
}

TEST(AdaptiveTimestep, MeanOfNonUniformMotion) {
    // Half the pixels still, half moving 10 px: mean 5.
    FlowField flow({1, 4, H, W});
    // Only dx is set, on 120 of the 240 pixels: 120 * 10 / 240 = 5.
    for (int i = 0; i < H * W / 2; ++i) flow[i] = 10.0f;
    EXPECT_DOUBLE_EQ(AdaptiveTimestep::mean_motion(flow), 5.0);
    EXPECT_NEAR(AdaptiveTimestep().compute_timestep(flow), 0.425, 1e-12);
}

TEST(AdaptiveTimestep, LowTestWinsWhenThresholdsAreSwapped) {
    const AdaptiveTimestep swapped(8.0f, 2.0f);
    // Motion 5 satisfies both tests, at most 8 and at least 2, so 0.5 shows that the low one is
    // checked first.
    EXPECT_EQ(swapped.compute_timestep(uniform_flow(5, 0)), 0.5);
    EXPECT_EQ(swapped.compute_timestep(uniform_flow(9, 0)), 0.35);
}

TEST(AdaptiveTimestep, CustomThresholds) {
    const AdaptiveTimestep adaptive(1.0f, 3.0f);
    EXPECT_NEAR(adaptive.compute_timestep(uniform_flow(2, 0)), 0.425, 1e-12);
}

TEST(AdaptiveTimestep, RefusesATensorThatIsNoFlow) {
    // The first shape has one channel instead of four, the second lacks the batch dimension.
    EXPECT_THROW(AdaptiveTimestep().compute_timestep(Tensor({1, 1, H, W})), std::invalid_argument);
    EXPECT_THROW(AdaptiveTimestep().compute_timestep(Tensor({4, H, W})), std::invalid_argument);
}

}  // namespace
}  // namespace qex
