#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/reference_ops.hpp"
#include "tests/core/core_test_support.hpp"

namespace qex {
namespace {

using test::random_image;
using test::same_image;

cv::Mat solid(int h, int w, cv::Vec3b bgr) {
    return cv::Mat(h, w, CV_8UC3, cv::Scalar(bgr[0], bgr[1], bgr[2]));
}

Tensor tensor_from_planes(int64_t h, int64_t w, float r, float g, float b, bool batch = true) {
    Tensor t(batch ? std::vector<int64_t>{1, 3, h, w} : std::vector<int64_t>{3, h, w});
    const size_t n = static_cast<size_t>(h * w);
    for (size_t i = 0; i < n; ++i) {
        t[i] = r;
        t[n + i] = g;
        t[2 * n + i] = b;
    }
    return t;
}

TEST(ReferencePreprocess, ReversesChannelOrderAndDividesBy255) {
    const cv::Mat img = solid(2, 3, {10, 20, 30});
    const Tensor t = reference_preprocess(img);
    ASSERT_EQ(t.shape(), (std::vector<int64_t>{1, 3, 2, 3}));
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(t[i], 30.0f / 255.0f);
        EXPECT_EQ(t[6 + i], 20.0f / 255.0f);
        EXPECT_EQ(t[12 + i], 10.0f / 255.0f);
    }
}

TEST(ReferencePreprocess, EverySampleValueIsTheCorrectlyRoundedQuotient) {
    cv::Mat img(1, 256, CV_8UC3);
    for (int v = 0; v < 256; ++v) img.at<cv::Vec3b>(0, v) = cv::Vec3b(v, v, v);
    const Tensor t = reference_preprocess(img);
    for (int v = 0; v < 256; ++v) {
        const float expected = static_cast<float>(static_cast<double>(v) / 255.0);
        EXPECT_EQ(t[static_cast<size_t>(v)], expected) << v;
    }
    EXPECT_EQ(t[0], 0.0f);
    EXPECT_EQ(t[255], 1.0f);
}

TEST(ReferencePreprocess, NonContinuousImageIsReadCorrectly) {
    const cv::Mat big = random_image(8, 8, 1);
    const cv::Mat roi = big(cv::Rect(2, 1, 4, 3));
    ASSERT_FALSE(roi.isContinuous());
    const Tensor a = reference_preprocess(roi);
    const Tensor b = reference_preprocess(roi.clone());
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]);
}

struct PostCase {
    float value;
    uint8_t expected;
};

TEST(ReferencePostprocess, ClampsScalesAndTruncates) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const PostCase cases[] = {
        {0.0f, 0},     {0.5f, 127},  // 127.5 truncates
        {1.0f, 255},   {1.7f, 255},  {-0.2f, 0},  {-1e9f, 0}, {nan, 0},
        {254.9f / 255.0f, 254},     {1.0f / 255.0f, 1},       {0.99999f, 254},
    };
    for (const PostCase& c : cases) {
        const cv::Mat img = reference_postprocess(tensor_from_planes(1, 1, c.value, c.value, c.value));
        EXPECT_EQ(img.at<cv::Vec3b>(0, 0)[0], c.expected) << "value " << c.value;
    }
}

TEST(ReferencePostprocess, PlanesGoToBlueGreenRedBytes) {
    const cv::Mat img = reference_postprocess(tensor_from_planes(2, 2, 1.0f, 0.5f, 0.0f));
    EXPECT_EQ(img.at<cv::Vec3b>(1, 1), cv::Vec3b(0, 127, 255));
}

TEST(ReferencePostprocess, AcceptsBatchedAndUnbatchedTensorsAlike) {
    const cv::Mat img = random_image(5, 7, 2);
    const Tensor batched = reference_preprocess(img);
    Tensor plain({3, 5, 7});
    std::copy(batched.data(), batched.data() + batched.size(), plain.data());
    EXPECT_TRUE(same_image(reference_postprocess(batched), reference_postprocess(plain)));
    // Every byte survives the round trip: v/255*255 truncates back to v.
    EXPECT_TRUE(same_image(reference_postprocess(batched), img));
}

FlowField flow_of(int h, int w, float dx0, float dy0, float dx1, float dy1) {
    FlowField f({1, 4, h, w});
    const size_t n = static_cast<size_t>(h) * w;
    for (size_t i = 0; i < n; ++i) {
        f[i] = dx0;
        f[n + i] = dy0;
        f[2 * n + i] = dx1;
        f[3 * n + i] = dy1;
    }
    return f;
}

BlendMask mask_of(int h, int w, float m) {
    return BlendMask({1, 1, h, w}, m);
}

TEST(ReferenceWarp, ZeroFlowSelectsAFrameByTheMask) {
    const cv::Mat lr0 = random_image(12, 20, 3);
    const cv::Mat lr1 = random_image(12, 20, 4);
    const FlowField zero = flow_of(12, 20, 0, 0, 0, 0);
    const cv::Size same(20, 12);
    EXPECT_TRUE(same_image(reference_warp(lr0, lr1, zero, mask_of(12, 20, 1.0f), same), lr0));
    EXPECT_TRUE(same_image(reference_warp(lr0, lr1, zero, mask_of(12, 20, 0.0f), same), lr1));

    cv::Mat enlarged;
    cv::resize(lr0, enlarged, cv::Size(60, 36), 0, 0, cv::INTER_CUBIC);
    const cv::Mat out = reference_warp(lr0, lr1, zero, mask_of(12, 20, 1.0f), cv::Size(60, 36));
    EXPECT_EQ(out.size(), cv::Size(60, 36));
    EXPECT_TRUE(same_image(out, enlarged));
}

TEST(ReferenceWarp, DisplacementOutsideTheFrameReadsTheReplicatedEdge) {
    cv::Mat lr0(4, 6, CV_8UC3);
    for (int x = 0; x < 6; ++x) lr0.col(x).setTo(cv::Scalar(10 * x, 100 + x, 200));
    const cv::Mat lr1 = solid(4, 6, {0, 0, 0});
    // Far past the right edge: every pixel takes the last column.
    const cv::Mat right = reference_warp(lr0, lr1, flow_of(4, 6, 100.0f, 0, 0, 0), mask_of(4, 6, 1.0f), {6, 4});
    // Past the top-left: the first column.
    const cv::Mat left = reference_warp(lr0, lr1, flow_of(4, 6, -50.0f, -50.0f, 0, 0), mask_of(4, 6, 1.0f), {6, 4});
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) {
            EXPECT_EQ(right.at<cv::Vec3b>(y, x), cv::Vec3b(50, 105, 200));
            EXPECT_EQ(left.at<cv::Vec3b>(y, x), cv::Vec3b(0, 100, 200));
        }
}

TEST(ReferenceWarp, PlanesTwoAndThreeMoveFrameOne) {
    cv::Mat lr1 = solid(5, 5, {0, 0, 0});
    lr1.at<cv::Vec3b>(2, 3) = cv::Vec3b(255, 255, 255);
    const cv::Mat lr0 = solid(5, 5, {9, 9, 9});
    // Pixel (2, 2) reads frame 1 one column to the right.
    const cv::Mat out = reference_warp(lr0, lr1, flow_of(5, 5, 0, 0, 1.0f, 0), mask_of(5, 5, 0.0f), {5, 5});
    EXPECT_EQ(out.at<cv::Vec3b>(2, 2), cv::Vec3b(255, 255, 255));
    EXPECT_EQ(out.at<cv::Vec3b>(2, 3), cv::Vec3b(0, 0, 0));
}

struct BlendCase {
    uint8_t a, b;
    float m;
    uint8_t expected;
};

TEST(ReferenceWarp, BlendIsFloatThenClampedAndTruncated) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const BlendCase cases[] = {
        {101, 0, 0.5f, 50},    // 50.5 truncates
        {200, 50, 2.0f, 255},  // extrapolates above, clamped
        {50, 100, 2.0f, 0},    // extrapolates below, clamped
        {100, 50, 1.5f, 125},  // 150 - 25
        {100, 50, -1.0f, 0},   // -100 + 100 = 0
        {80, 40, nan, 0},      // no meaningful weight: 0
    };
    for (const BlendCase& c : cases) {
        const cv::Mat out = reference_warp(solid(2, 2, {c.a, c.a, c.a}), solid(2, 2, {c.b, c.b, c.b}),
                                           flow_of(2, 2, 0, 0, 0, 0), mask_of(2, 2, c.m), {2, 2});
        EXPECT_EQ(out.at<cv::Vec3b>(1, 1)[1], c.expected) << int(c.a) << " " << int(c.b) << " " << c.m;
    }
}

TEST(ReferenceWarp, HalfPixelShiftInterpolates) {
    cv::Mat lr0(1, 4, CV_8UC3, cv::Scalar(0, 0, 0));
    lr0.col(1).setTo(cv::Scalar(100, 100, 100));
    const cv::Mat out = reference_warp(lr0, lr0, flow_of(1, 4, 0.5f, 0, 0.5f, 0), mask_of(1, 4, 1.0f), {4, 1});
    EXPECT_EQ(out.at<cv::Vec3b>(0, 0)[0], 50);
    EXPECT_EQ(out.at<cv::Vec3b>(0, 1)[0], 50);
    EXPECT_EQ(out.at<cv::Vec3b>(0, 2)[0], 0);
}

cv::Mat with_changed_samples(const cv::Mat& base, int count, int stride, int delta) {
    cv::Mat out = base.clone();
    int done = 0;
    for (int y = 0; y < out.rows && done < count; y += stride)
        for (int x = 0; x < out.cols && done < count; x += stride, ++done)
            out.at<cv::Vec3b>(y, x)[2] = static_cast<uint8_t>(out.at<cv::Vec3b>(y, x)[2] + delta);
    return out;
}

TEST(ReferenceDedup, OnePercentBoundaryAt1080p) {
    const cv::Mat base = solid(1080, 1920, {40, 40, 40});
    EXPECT_TRUE(reference_dedup(base, base.clone()));
    EXPECT_TRUE(reference_dedup(base, with_changed_samples(base, 323, 8, 20)));
    EXPECT_FALSE(reference_dedup(base, with_changed_samples(base, 324, 8, 20)));
}

TEST(ReferenceDedup, OnlyDifferencesAboveTheThresholdCount) {
    const cv::Mat base = solid(540, 960, {40, 40, 40});
    // All 8160 samples differ by exactly the threshold: nothing changed.
    EXPECT_TRUE(reference_dedup(base, solid(540, 960, {45, 45, 45})));
    EXPECT_FALSE(reference_dedup(base, solid(540, 960, {46, 40, 40})));
    // A difference in a channel of an unsampled pixel is never seen.
    cv::Mat off_grid = base.clone();
    off_grid(cv::Rect(1, 1, 7, 7)).setTo(cv::Scalar(255, 255, 255));
    EXPECT_TRUE(reference_dedup(base, off_grid));
    // Wrap-around would hide a difference of 255 - 0 in unsigned 8-bit arithmetic.
    EXPECT_FALSE(reference_dedup(solid(16, 16, {0, 0, 0}), solid(16, 16, {0, 0, 255})));
}

TEST(ReferenceDedup, StrideAndFractionArguments) {
    const cv::Mat base = solid(64, 64, {0, 0, 0});
    cv::Mat one = base.clone();
    one.at<cv::Vec3b>(1, 1) = cv::Vec3b(200, 200, 200);
    EXPECT_TRUE(reference_dedup(base, one, 8));  // (1, 1) is not on the stride-8 grid
    // Stride 1: one changed sample of 4096, a fraction of exactly 1/4096.
    EXPECT_TRUE(reference_dedup(base, one, 1));
    EXPECT_FALSE(reference_dedup(base, one, 1, 5, 1.0 / 4096.0));  // strictly less is required
    EXPECT_TRUE(reference_dedup(base, one, 1, 5, 1.0 / 4000.0));
    // Threshold 0 counts any difference at all.
    EXPECT_FALSE(reference_dedup(base, solid(64, 64, {1, 0, 0}), 8, 0));
}

TEST(ReferenceDedup, FramesWithoutSamplesAreNotDuplicates) {
    const cv::Mat empty_rows(0, 16, CV_8UC3);
    const cv::Mat empty_cols(16, 0, CV_8UC3);
    EXPECT_FALSE(reference_dedup(empty_rows, empty_rows));
    EXPECT_FALSE(reference_dedup(empty_cols, empty_cols));
}

}  // namespace
}  // namespace qex
