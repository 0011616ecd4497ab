// SPDX-License-Identifier: GPL-3.0-or-later
// Multi-frame interpolation: the clamped multiplier and its timesteps, and with the real flow
// model one run per timestep, in time order, each at its own single-precision timestep.
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/base_dir.hpp"
#include "core/reference_ops.hpp"
#include "ultra/multi_frame_interpolator.hpp"

namespace qex {
namespace {

InferenceSession& flow_session() {
    static InferenceSession session(base_path(RIFE_FLOW_ONNX), SessionSettings{SessionOptionsKind::Standard},
                                    cpu_only_providers());
    return session;
}

// A smooth random texture and the same texture moved `shift` pixels to the right, as tensors.
std::pair<RgbTensor, RgbTensor> moving_pair(int shift) {
    cv::Mat noise(FLOW_H / 8, FLOW_W / 8 + 2, CV_8UC3);
    cv::RNG rng(11);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat texture;
    cv::resize(noise, texture, cv::Size(FLOW_W + 16, FLOW_H), 0, 0, cv::INTER_CUBIC);
    const cv::Mat frame0 = texture(cv::Rect(8, 0, FLOW_W, FLOW_H)).clone();
    const cv::Mat frame1 = texture(cv::Rect(8 - shift, 0, FLOW_W, FLOW_H)).clone();
    return {reference_preprocess(frame0), reference_preprocess(frame1)};
}

float max_difference(const Tensor& a, const Tensor& b) {
    float worst = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

TEST(MultiFrameInterpolator, MultiplierIsClampedAndSetsTheTimesteps) {
    struct Case {
        int requested;
        int multiplier;
        std::vector<double> timesteps;
    };
    const std::vector<Case> cases = {
        {-3, 2, {0.5}},
        {1, 2, {0.5}},
        {2, 2, {0.5}},
        {3, 3, {0.3333, 0.6667}},
        {4, 4, {0.25, 0.5, 0.75}},
        {7, 4, {0.25, 0.5, 0.75}},
    };
    for (const Case& c : cases) {
        const MultiFrameInterpolator interpolator(flow_session(), c.requested);
        EXPECT_EQ(interpolator.multiplier(), c.multiplier) << c.requested;
        EXPECT_EQ(interpolator.timesteps(), c.timesteps) << c.requested;
        EXPECT_EQ(interpolator.num_intermediate(), c.multiplier - 1) << c.requested;
    }
    EXPECT_EQ(MultiFrameInterpolator(flow_session()).multiplier(), 2);
}

TEST(MultiFrameInterpolator, OneModelRunPerTimestepInTimeOrder) {
    // Each returned pair is what a run by hand at that timestep, as a single-precision plane,
    // gives; 0.3333 and 0.6667 reach the model as the nearest floats to those decimals.
    struct Case {
        int multiplier;
        std::vector<float> times;
    };
    const auto [img0, img1] = moving_pair(6);
    const std::vector<int64_t> flow_shape = {1, 4, FLOW_H, FLOW_W};
    const std::vector<int64_t> mask_shape = {1, 1, FLOW_H, FLOW_W};
    for (const Case& c : {Case{2, {0.5f}}, Case{3, {0.3333f, 0.6667f}}, Case{4, {0.25f, 0.5f, 0.75f}}}) {
        MultiFrameInterpolator interpolator(flow_session(), c.multiplier);
        const auto pairs = interpolator.interpolate(img0, img1);
        ASSERT_EQ(pairs.size(), c.times.size()) << c.multiplier;
        for (size_t i = 0; i < pairs.size(); ++i) {
            EXPECT_EQ(pairs[i].first.shape(), flow_shape);
            EXPECT_EQ(pairs[i].second.shape(), mask_shape);
            const Tensor plane = make_timestep_plane(c.times[i]);
            const auto direct = flow_session().run({{"img0", &img0}, {"img1", &img1}, {"timestep", &plane}});
            EXPECT_LE(max_difference(pairs[i].first, direct.at(0)), 1e-5f) << "t = " << c.times[i];
            EXPECT_LE(max_difference(pairs[i].second, direct.at(1)), 1e-5f) << "t = " << c.times[i];
        }
    }
}

TEST(MultiFrameInterpolator, ModelRespondsToTheTimestep) {
    // On a moving pair, different timesteps must give different flows and masks.
    const auto [img0, img1] = moving_pair(6);
    MultiFrameInterpolator interpolator(flow_session(), 4);
    const auto pairs = interpolator.interpolate(img0, img1);
    ASSERT_EQ(pairs.size(), 3u);
    for (size_t i = 0; i + 1 < pairs.size(); ++i) {
        const float flow_change = max_difference(pairs[i].first, pairs[i + 1].first);
        EXPECT_GT(flow_change, 0.05f) << "timesteps " << i << " and " << i + 1;
        std::printf("  flow difference between timesteps %zu and %zu: %.4f px\n", i, i + 1, flow_change);
    }
}

TEST(MultiFrameInterpolator, WrongSizeReachesTheCaller) {
    MultiFrameInterpolator interpolator(flow_session(), 2);
    const RgbTensor small({1, 3, 96, 160});
    EXPECT_THROW(interpolator.interpolate(small, RgbTensor({1, 3, FLOW_H, FLOW_W})), std::exception);
    EXPECT_THROW(interpolator.interpolate(RgbTensor({3, FLOW_H, FLOW_W}), RgbTensor({3, FLOW_H, FLOW_W})),
                 std::exception);
}

}  // namespace
}  // namespace qex
