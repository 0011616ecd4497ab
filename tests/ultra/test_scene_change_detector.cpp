// SPDX-License-Identifier: GPL-3.0-or-later
// Scene-cut detection on grey histograms: first frames, identical frames, a black-to-white cut,
// the threshold boundary, reset, and the frame-to-frame chaining.
#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "ultra/scene_change_detector.hpp"

namespace qex {
namespace {

cv::Mat uniform_frame(int value, int w = 96, int h = 54) {
    return cv::Mat(h, w, CV_8UC3, cv::Scalar::all(value));
}

cv::Mat noise_frame(uint64_t seed, int low, int high, int w = 160, int h = 90) {
    cv::Mat frame(h, w, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(frame, cv::RNG::UNIFORM, low, high);
    return frame;
}

TEST(SceneChangeDetector, DefaultThreshold) {
    EXPECT_FLOAT_EQ(SceneChangeDetector().threshold(), 0.35f);
}

TEST(SceneChangeDetector, FirstFrameIsNeverACutAndResetForgets) {
    SceneChangeDetector detector;
    EXPECT_FALSE(detector.is_scene_change(uniform_frame(0)));
    EXPECT_TRUE(detector.is_scene_change(uniform_frame(255)));
    detector.reset();
    // After reset the black frame has nothing to be compared with.
    EXPECT_FALSE(detector.is_scene_change(uniform_frame(0)));
    EXPECT_TRUE(detector.is_scene_change(uniform_frame(255)));
}

TEST(SceneChangeDetector, IdenticalFramesCorrelateOne) {
    SceneChangeDetector detector;
    const cv::Mat frame = noise_frame(1, 0, 256);
    EXPECT_FALSE(detector.is_scene_change(frame));
    EXPECT_FALSE(detector.is_scene_change(frame.clone()));
    EXPECT_DOUBLE_EQ(detector.last_correlation(), 1.0);
}

TEST(SceneChangeDetector, BlackThenWhiteIsACutWithCorrelationMinusOneSixtyThird) {
    SceneChangeDetector detector;
    EXPECT_FALSE(detector.is_scene_change(uniform_frame(0)));
    EXPECT_TRUE(detector.is_scene_change(uniform_frame(255)));
    EXPECT_NEAR(detector.last_correlation(), -1.0 / 63.0, 1e-9);
}

TEST(SceneChangeDetector, CorrelationEqualToTheThresholdIsNoCut) {
    // Identical frames correlate exactly 1.0: a threshold of 1.0 is not crossed, the next float
    // above it is.
    struct Case {
        float threshold;
        bool cut;
    };
    const cv::Mat frame = noise_frame(2, 0, 256);
    for (const Case c : {Case{1.0f, false}, Case{std::nextafter(1.0f, 2.0f), true}}) {
        SceneChangeDetector detector(c.threshold);
        detector.is_scene_change(frame);
        EXPECT_EQ(detector.is_scene_change(frame), c.cut) << c.threshold;
    }
}

TEST(SceneChangeDetector, ComparesEachFrameWithTheOneBefore) {
    // A cut is reported once, on the first frame of the new scene.
    SceneChangeDetector detector;
    const bool expected[] = {false, false, true, false, false, true};
    const cv::Mat frames[] = {uniform_frame(20), uniform_frame(20), uniform_frame(230),
                              uniform_frame(230), uniform_frame(230), uniform_frame(20)};
    for (size_t i = 0; i < std::size(frames); ++i)
        EXPECT_EQ(detector.is_scene_change(frames[i]), expected[i]) << "frame " << i;
}

TEST(SceneChangeDetector, SimilarContentOfAnySizeIsNoCut) {
    SceneChangeDetector detector;
    EXPECT_FALSE(detector.is_scene_change(noise_frame(3, 30, 225, 960, 540)));
    EXPECT_FALSE(detector.is_scene_change(noise_frame(4, 30, 225, 961, 7)));
    EXPECT_GT(detector.last_correlation(), 0.9);
}

TEST(SceneChangeDetector, RejectsAnImageThatIsNotBgr) {
    SceneChangeDetector detector;
    EXPECT_THROW(detector.is_scene_change(cv::Mat(4, 4, CV_32FC2)), cv::Exception);
}

}  // namespace
}  // namespace qex
