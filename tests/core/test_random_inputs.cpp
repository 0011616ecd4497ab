// SPDX-License-Identifier: GPL-3.0-or-later
// The random-input module: shapes, value ranges and spreads, repeatable from a seeded generator,
// fresh on every call from the thread's own.
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "core/random_inputs.hpp"

namespace qex {
namespace {

// Draws images and tensors from the random-input functions and reduces each tensor to its least,
// greatest, mean and standard deviation, which are compared with the figures the distribution
// should give. Seeded generators are passed by reference and move on with each draw, so the order
// of calls decides the values. Calls without a generator cover the thread's own.
struct Spread {
    double min = 0.0, max = 0.0, mean = 0.0, std = 0.0;
};

Spread spread_of(const Tensor& t) {
    // The matrix header borrows the tensor's memory without a copy; const_cast is needed because
    // the constructor takes a mutable pointer, and the data is only read. One channel means
    // element 0 holds the statistics.
    const cv::Mat view(1, int(t.size()), CV_32F, const_cast<float*>(t.data()));
    Spread s;
    cv::minMaxLoc(view, &s.min, &s.max);
    cv::Scalar mean, std;
    cv::meanStdDev(view, mean, std);
    s.mean = mean[0];
    s.std = std[0];
    return s;
}

TEST(RandomInputs, ImagesCoverZeroTo254) {
    cv::RNG rng(11);
    const cv::Mat image = random_image(90, 160, rng);
    ASSERT_EQ(image.type(), CV_8UC3);
    ASSERT_EQ(image.rows, 90);
    ASSERT_EQ(image.cols, 160);
    ASSERT_TRUE(image.isContinuous());
    double lo = 0.0, hi = 0.0;
    cv::minMaxLoc(image.reshape(1), &lo, &hi);
    // 90 x 160 x 3 gives 43200 samples over 255 values, enough for both ends to turn up.
    EXPECT_EQ(lo, 0.0);
    EXPECT_EQ(hi, 254.0);
}

TEST(RandomInputs, TensorsHaveTheirShapeAndSpread) {
    cv::RNG rng(12);
    struct Case {
        const char* name;
        Tensor tensor;
        std::vector<int64_t> shape;
        double low, high, mean, std;  // range and spread the values must show
    };
    const std::vector<Case> cases = {
        {"uniform [0, 3)", random_uniform_tensor({1, 3, 64, 64}, 3.0, rng), {1, 3, 64, 64}, 0.0, 3.0, 1.5, std::sqrt(0.75)},
        {"normal sigma 0.5", random_normal_tensor({1, 2, 64, 64}, 0.5, rng), {1, 2, 64, 64}, -10.0, 10.0, 0.0, 0.5},
        {"flow", random_flow(48, 80, rng), {1, 4, 48, 80}, -20.0, 20.0, 0.0, 2.0},
        {"mask", random_mask(48, 80, rng), {1, 1, 48, 80}, 0.0, 1.0, 0.5, std::sqrt(1.0 / 12.0)},
        {"mask, thread generator", random_mask(48, 80), {1, 1, 48, 80}, 0.0, 1.0, 0.5, std::sqrt(1.0 / 12.0)},
        {"flow, thread generator", random_flow(48, 80), {1, 4, 48, 80}, -20.0, 20.0, 0.0, 2.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.tensor.shape(), c.shape) << c.name;
        const Spread s = spread_of(c.tensor);
        EXPECT_GE(s.min, c.low) << c.name;
        EXPECT_LT(s.max, c.high) << c.name;
        // Added to the deviation, 1.0 keeps the margin usable for narrow spreads: about 0.064 for
        // a mask, 0.15 for a flow.
        EXPECT_NEAR(s.mean, c.mean, 0.05 * (c.std + 1.0)) << c.name;
        EXPECT_NEAR(s.std, c.std, 0.05 * c.std) << c.name;
    }
}

TEST(RandomInputs, SeededGeneratorsRepeatAndTheThreadGeneratorDoesNot) {
    cv::RNG a(99), b(99);
    EXPECT_EQ(cv::norm(random_image(32, 32, a), random_image(32, 32, b), cv::NORM_INF), 0.0);
    // Both generators have drawn one image by now, so they are still in step.
    const Tensor fa = random_flow(16, 16, a);
    const Tensor fb = random_flow(16, 16, b);
    EXPECT_TRUE(std::equal(fa.data(), fa.data() + fa.size(), fb.data()));

    EXPECT_GT(cv::norm(random_image(32, 32), random_image(32, 32), cv::NORM_INF), 0.0);
}

}  // namespace
}  // namespace qex
