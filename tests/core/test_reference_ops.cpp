// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/reference_ops.hpp"
#include "tests/core/core_test_support.hpp"

namespace qex {
namespace {

using test::random_image;
using test::same_image;

// Checks conversion between BGR images and RGB planes, two warps that blend a pair of displaced
// frames, an exact pixel comparison and a sampled test for repeated frames. Small helpers build
// flat images, flows and masks whose results can be worked out on paper. The full-size warp is
// also compared with a plain double-precision model built from two bilinear samplers. Flat or
// linear inputs allow exact expectations, while the model comparison needs a tolerance.
cv::Mat solid(int h, int w, cv::Vec3b bgr) {
    return cv::Mat(h, w, CV_8UC3, cv::Scalar(bgr[0], bgr[1], bgr[2]));
}

// Values lie plane after plane, n = h * w apart: red from 0, green from n, blue from 2n. For a 2 x
// 2 picture green starts at index 4 and blue at 8.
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
    // A 2 x 3 picture has 6 values a plane, so offsets 0, 6 and 12 reach red, green and blue. The
    // image holds blue 10 first, yet 10 / 255 must come out in the last plane.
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
        // The division is done in double and rounded to float once at the end. Multiplying by a
        // float 1/255 instead can miss the last bit for some v, and the exact comparison would
        // show it. With one row of 256 pixels, index v stays within the first plane.
        const float expected = static_cast<float>(static_cast<double>(v) / 255.0);
        EXPECT_EQ(t[static_cast<size_t>(v)], expected) << v;
    }
    EXPECT_EQ(t[0], 0.0f);
    EXPECT_EQ(t[255], 1.0f);
}

TEST(ReferencePreprocess, NonContinuousImageIsReadCorrectly) {
    const cv::Mat big = random_image(8, 8, 1);
    const cv::Mat roi = big(cv::Rect(2, 1, 4, 3));
    // Guards the premise of the test: rows of the region are 12 bytes long but 24 bytes apart.
    // Reading it as one packed block would take pixels from outside the region, which the packed
    // clone exposes.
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

// Clamp, x255, nearest byte with an exact half to the even one.
TEST(ReferencePostprocess, ClampsScalesAndRoundsToNearestTiesToEven) {
    // NaN fails every ordered comparison, so a clamp may let it through depending on how it is
    // written; the result must be 0.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const PostCase cases[] = {
        {0.0f, 0},     {0.5f, 128},  // 127.5: a tie, to the even 128
        {1.0f, 255},   {1.7f, 255},  {-0.2f, 0},  {-1e9f, 0}, {nan, 0},
        {254.9f / 255.0f, 255},     {254.4f / 255.0f, 254},   {1.0f / 255.0f, 1},
        {0.99999f, 255},            {0.25f, 64},              // 63.75
        {100.4f / 255.0f, 100},     {100.6f / 255.0f, 101},
    };
    for (const PostCase& c : cases) {
        // One pixel with the same value in all three planes, so looking at a single byte is enough
        // here; the order of the channels has its own test.
        const cv::Mat img = reference_postprocess(tensor_from_planes(1, 1, c.value, c.value, c.value));
        EXPECT_EQ(img.at<cv::Vec3b>(0, 0)[0], c.expected) << "value " << c.value;
    }
}

TEST(ReferencePostprocess, PlanesGoToBlueGreenRedBytes) {
    const cv::Mat img = reference_postprocess(tensor_from_planes(2, 2, 1.0f, 0.5f, 0.0f));
    EXPECT_EQ(img.at<cv::Vec3b>(1, 1), cv::Vec3b(0, 128, 255));
}

TEST(ReferencePostprocess, AcceptsBatchedAndUnbatchedTensorsAlike) {
    const cv::Mat img = random_image(5, 7, 2);
    const Tensor batched = reference_preprocess(img);
    Tensor plain({3, 5, 7});
    // The unbatched layout differs only in its shape: the 105 values are the same and in the same
    // order, so a straight copy is enough.
    std::copy(batched.data(), batched.data() + batched.size(), plain.data());
    EXPECT_TRUE(same_image(reference_postprocess(batched), reference_postprocess(plain)));
    // Every byte survives the round trip: v/255*255 rounds back to v.
    EXPECT_TRUE(same_image(reference_postprocess(batched), img));
}

// Planes 0 and 1 hold the x and y displacement for frame 0, planes 2 and 3 those for frame 1. Each
// is constant over the picture, so a test can name the source pixel of every output pixel. The
// cast comes before the product so that it is computed in size_t.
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

// The mask is the weight of frame 0 and frame 1 gets 1 - m, so 1 shows frame 0 alone and 0 shows
// frame 1 alone.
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
    // With no displacement and full weight on frame 0, the enlargement is all that is left to see,
    // so the output must equal OpenCV's bicubic resize byte for byte. Another interpolation would
    // fail here even if the warp were right.
    cv::resize(lr0, enlarged, cv::Size(60, 36), 0, 0, cv::INTER_CUBIC);
    const cv::Mat out = reference_warp(lr0, lr1, zero, mask_of(12, 20, 1.0f), cv::Size(60, 36));
    EXPECT_EQ(out.size(), cv::Size(60, 36));
    EXPECT_TRUE(same_image(out, enlarged));
}

TEST(ReferenceWarp, DisplacementOutsideTheFrameReadsTheReplicatedEdge) {
    cv::Mat lr0(4, 6, CV_8UC3);
    // Each column has its own colour, so the result tells which column was read: column 5 is (50,
    // 105, 200) and column 0 is (0, 100, 200).
    for (int x = 0; x < 6; ++x) lr0.col(x).setTo(cv::Scalar(10 * x, 100 + x, 200));
    const cv::Mat lr1 = solid(4, 6, {0, 0, 0});
    // Far past the right edge: every pixel takes the last column.
    const cv::Mat right = reference_warp(lr0, lr1, flow_of(4, 6, 100.0f, 0, 0, 0), mask_of(4, 6, 1.0f), {6, 4});
    // Past the top-left: the first column.
    const cv::Mat left = reference_warp(lr0, lr1, flow_of(4, 6, -50.0f, -50.0f, 0, 0), mask_of(4, 6, 1.0f), {6, 4});
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) {
            // Even at x = 0 the position is 100, far beyond column 5. Black here would mean a
            // constant border instead of a repeated edge.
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
    // Displacements say where to read from, not where to move to: output column 2 reads column 2 +
    // 1 = 3, the white one, and output column 3 reads black column 4. The opposite sign would put
    // the white pixel at column 4. Mask 0 keeps frame 0's grey 9 out.
    EXPECT_EQ(out.at<cv::Vec3b>(2, 2), cv::Vec3b(255, 255, 255));
    EXPECT_EQ(out.at<cv::Vec3b>(2, 3), cv::Vec3b(0, 0, 0));
}

struct BlendCase {
    uint8_t a, b;
    float m;
    uint8_t expected;
};

TEST(ReferenceWarp, BlendIsFloatThenClampedAndRoundedToNearestTiesToEven) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const BlendCase cases[] = {
        {101, 0, 0.5f, 50},    // 50.5: a tie, to the even 50
        {103, 0, 0.5f, 52},    // 51.5: a tie, to the even 52
        {255, 0, 0.25f, 64},   // 63.75
        {200, 50, 2.0f, 255},  // extrapolates above, clamped
        {50, 100, 2.0f, 0},    // extrapolates below, clamped
        {100, 50, 1.5f, 125},  // 150 - 25
        {100, 50, -1.0f, 0},   // -100 + 100 = 0
        {80, 40, nan, 0},      // no meaningful weight: 0
    };
    for (const BlendCase& c : cases) {
        // Flat frames and zero flow reduce the warp to a * m + b * (1 - m). The mask is not
        // limited to 0..1 first: 200 and 50 at weight 2 give 400 - 50 = 350, and only that result
        // is clamped to 255.
        const cv::Mat out = reference_warp(solid(2, 2, {c.a, c.a, c.a}), solid(2, 2, {c.b, c.b, c.b}),
                                           flow_of(2, 2, 0, 0, 0, 0), mask_of(2, 2, c.m), {2, 2});
        EXPECT_EQ(out.at<cv::Vec3b>(1, 1)[1], c.expected) << int(c.a) << " " << int(c.b) << " " << c.m;
    }
}

TEST(ReferenceWarp, HalfPixelShiftInterpolates) {
    cv::Mat lr0(1, 4, CV_8UC3, cv::Scalar(0, 0, 0));
    lr0.col(1).setTo(cv::Scalar(100, 100, 100));
    const cv::Mat out = reference_warp(lr0, lr0, flow_of(1, 4, 0.5f, 0, 0.5f, 0), mask_of(1, 4, 1.0f), {4, 1});
    // Output 0 reads position 0.5, halfway between 0 and 100; output 1 reads 1.5, halfway between
    // 100 and 0. Output 2 reads 2.5, where both neighbours are black. Both inputs are the same
    // frame with the same flow.
    EXPECT_EQ(out.at<cv::Vec3b>(0, 0)[0], 50);
    EXPECT_EQ(out.at<cv::Vec3b>(0, 1)[0], 50);
    EXPECT_EQ(out.at<cv::Vec3b>(0, 2)[0], 0);
}

// --- full-size warp ---------------------------------------------------------------------------

// A smooth picture (no two neighbours differ by more than a few levels), so that the remap's
// sub-pixel quantisation moves a sample by well under one level.
cv::Mat smooth_image(int h, int w, double phase) {
    // Values stay between 27.5 and 227.5, so the cast to a byte cannot overflow. Adding c to the
    // angle gives each channel its own pattern, so mixed-up channels show, and phase does the same
    // for the two frames.
    cv::Mat m(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                m.at<cv::Vec3b>(y, x)[c] = static_cast<uint8_t>(
                    127.5 + 100.0 * std::sin(x / 23.0 + phase + c) * std::cos(y / 17.0 - phase));
    return m;
}

// Bilinear sample of a plane of `t` (h x w doubles) at the half-pixel-centred position of the
// H x W grid's pixel (x, y), edges replicated: how a plane is enlarged.
double enlarged_at(const float* plane, int h, int w, int H, int W, int x, int y) {
    // Pixel centres are matched, hence the two halves: from 10 to 40 columns, x = 2 maps to 2.5 *
    // 10 / 40 - 0.5 = 0.125. At x = 0 the result is -0.375 and is clamped to 0. Clamping comes
    // before the cast below, which truncates and equals a floor only for values that are not
    // negative.
    const double sx = std::clamp((x + 0.5) * w / W - 0.5, 0.0, w - 1.0);
    const double sy = std::clamp((y + 0.5) * h / H - 0.5, 0.0, h - 1.0);
    const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
    // At the last row or column both neighbours are the same one, so nothing past the plane is
    // read. A plane of one pixel gives that pixel everywhere.
    const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
    const double fx = sx - x0, fy = sy - y0;
    auto at = [&](int yy, int xx) { return static_cast<double>(plane[yy * w + xx]); };
    return (1 - fy) * ((1 - fx) * at(y0, x0) + fx * at(y0, x1)) + fy * ((1 - fx) * at(y1, x0) + fx * at(y1, x1));
}

// Bilinear sample of one channel of an image at (sx, sy), edges replicated.
double image_at(const cv::Mat& img, double sx, double sy, int c) {
    // The position is already in this image's pixels, so no half-pixel shift applies. Clamping it
    // first repeats the edges and keeps all four reads inside the image.
    sx = std::clamp(sx, 0.0, img.cols - 1.0);
    sy = std::clamp(sy, 0.0, img.rows - 1.0);
    const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
    const int x1 = std::min(x0 + 1, img.cols - 1), y1 = std::min(y0 + 1, img.rows - 1);
    const double fx = sx - x0, fy = sy - y0;
    auto at = [&](int yy, int xx) { return static_cast<double>(img.at<cv::Vec3b>(yy, xx)[c]); };
    return (1 - fy) * ((1 - fx) * at(y0, x0) + fx * at(y0, x1)) + fy * ((1 - fx) * at(y1, x0) + fx * at(y1, x1));
}

// The full-size warp computed in double precision straight from its description.
cv::Mat warp_full_by_hand(const cv::Mat& f0, const cv::Mat& f1, const FlowField& flow, const BlendMask& mask) {
    const int h = static_cast<int>(flow.dim(2)), w = static_cast<int>(flow.dim(3));
    const int H = f0.rows, W = f0.cols;
    const size_t n = static_cast<size_t>(h) * w;
    // Displacements are in flow pixels and must be stretched to frame pixels: the x planes by the
    // ratio of widths, the y planes by the ratio of heights. The ratios can differ, as with 7 x 9
    // over 23 x 31.
    const double scale[4] = {double(W) / w, double(H) / h, double(W) / w, double(H) / h};
    cv::Mat out(H, W, CV_8UC3);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            double d[4];
            for (size_t p = 0; p < 4; ++p) d[p] = scale[p] * enlarged_at(flow.data() + p * n, h, w, H, W, x, y);
            const double m = enlarged_at(mask.data(), h, w, H, W, x, y);
            for (int c = 0; c < 3; ++c) {
                // Each frame is sampled at its own displaced position before blending, and
                // rounding happens once, after the clamp. lround takes halves away from zero, so a
                // tie can land one level from a blend that rounds to even.
                const double v = image_at(f0, x + d[0], y + d[1], c) * m + image_at(f1, x + d[2], y + d[3], c) * (1 - m);
                out.at<cv::Vec3b>(y, x)[c] = static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
            }
        }
    }
    return out;
}

// Flow and mask share one size and both frames the other; heights come before widths.
struct FullSizeCase {
    const char* what;
    int flow_h, flow_w, frame_h, frame_w;
};

// The system's sizes, a non-integral vertical ratio, odd sizes and an enlargement of one.
const FullSizeCase kFullSizes[] = {
    {"system", FLOW_H, FLOW_W, UPSCALE_OUT_H, UPSCALE_OUT_W},
    {"odd", 7, 9, 23, 31},
    {"same size", 12, 10, 12, 10},
    {"one flow pixel", 1, 1, 5, 6},
};

TEST(ReferenceWarpFull, MatchesTheComputationByHand) {
    for (const FullSizeCase& c : kFullSizes) {
        // Different phases make the two frames unlike each other, so swapping them or inverting
        // the mask would not go unnoticed.
        const cv::Mat f0 = smooth_image(c.frame_h, c.frame_w, 0.3);
        const cv::Mat f1 = smooth_image(c.frame_h, c.frame_w, 1.9);
        const FlowField flow = test::random_flow(c.flow_h, c.flow_w, 3.0f, 70);
        BlendMask mask({1, 1, c.flow_h, c.flow_w});
        cv::RNG rng(71);
        for (size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<float>(rng.uniform(0.0, 1.0));

        const cv::Mat got = reference_warp_full(f0, f1, flow, mask);
        ASSERT_EQ(got.size(), f0.size()) << c.what;
        cv::Mat diff;
        cv::absdiff(got, warp_full_by_hand(f0, f1, flow, mask), diff);
        // Off by one where the remap's sub-pixel steps cross a rounding boundary, no more.
        EXPECT_LE(cv::norm(diff, cv::NORM_INF), 2.0) << c.what;
        // The largest difference alone would pass a result that is one level off everywhere; the
        // average catches such a bias. Reshaping to one channel lets a single mean cover all three
        // colours.
        EXPECT_LT(cv::mean(diff.reshape(1))[0], 0.5) << c.what;
    }
}

// A constant displacement of whole flow pixels is a shift by whole frame pixels: exact.
TEST(ReferenceWarpFull, DisplacementsAreScaledByTheSizeRatio) {
    // 40 x 30 frames over a 20 x 10 flow: one flow pixel is 2 frame pixels across, 3 down.
    const cv::Mat f0 = random_image(30, 40, 72);
    const cv::Mat f1 = random_image(30, 40, 73);
    // Frame 0 moves only across and frame 1 only up, so a swapped pair of planes or ratios shows.
    // The mask then isolates one frame at a time.
    const FlowField flow = flow_of(10, 20, 1.0f, 0.0f, 0.0f, -1.0f);
    const cv::Mat only0 = reference_warp_full(f0, f1, flow, mask_of(10, 20, 1.0f));
    const cv::Mat only1 = reference_warp_full(f0, f1, flow, mask_of(10, 20, 0.0f));
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            // The source column is x + 2, held at 39 for the last two columns. Likewise rows 0 to
            // 2 of frame 1 repeat row 0 below.
            ASSERT_EQ(only0.at<cv::Vec3b>(y, x), f0.at<cv::Vec3b>(y, std::min(x + 2, 39))) << x << "," << y;
            ASSERT_EQ(only1.at<cv::Vec3b>(y, x), f1.at<cv::Vec3b>(std::max(y - 3, 0), x)) << x << "," << y;
        }
    // With no displacement the mask picks a frame unchanged.
    EXPECT_TRUE(same_image(reference_warp_full(f0, f1, flow_of(10, 20, 0, 0, 0, 0), mask_of(10, 20, 1.0f)), f0));
}

TEST(ReferenceWarpFull, InputsThatDoNotFitAreRefused) {
    const cv::Mat frame = random_image(24, 40, 74);
    const FlowField flow = flow_of(6, 10, 0, 0, 0, 0);
    const BlendMask mask = mask_of(6, 10, 0.5f);
    struct Case {
        const char* what;
        cv::Mat f0, f1;
        FlowField flow;
        BlendMask mask;
    };
    // Each case spoils one property and keeps the rest valid, so a refusal points at one check.
    // The flat flow has the same 240 values as a valid one, which means the shape must be tested
    // and not just the number of elements.
    const Case cases[] = {
        {"batch of none", frame, frame, FlowField({0, 4, 6, 10}), mask},
        {"three flow planes", frame, frame, FlowField({1, 3, 6, 10}), mask},
        {"flat flow", frame, frame, FlowField({4 * 6 * 10}), mask},
        {"mask of another size", frame, frame, flow, mask_of(12, 20, 0.5f)},
        {"mask of fewer rows", frame, frame, flow, mask_of(5, 10, 0.5f)},
        {"frames of two sizes", frame, random_image(24, 41, 75), flow, mask},
        {"empty frames", cv::Mat(0, 0, CV_8UC3), cv::Mat(0, 0, CV_8UC3), flow, mask},
        {"grey frames", cv::Mat(24, 40, CV_8UC1), cv::Mat(24, 40, CV_8UC1), flow, mask},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(reference_warp_full(c.f0, c.f1, c.flow, c.mask), std::invalid_argument) << c.what;
    }
}

TEST(ReferenceWarp, FlowThatDoesNotFitIsRefused) {
    const cv::Mat frame = random_image(6, 10, 76);
    EXPECT_THROW(reference_warp(frame, frame, FlowField({0, 4, 6, 10}), mask_of(6, 10, 1.0f), {10, 6}),
                 std::invalid_argument);
    // A 3 x 20 mask holds 60 values just like the 6 x 10 flow, so comparing element counts would
    // let it through and the rows would be misread.
    EXPECT_THROW(reference_warp(frame, frame, flow_of(6, 10, 0, 0, 0, 0), mask_of(3, 20, 1.0f), {10, 6}),
                 std::invalid_argument);
    EXPECT_THROW(reference_warp(frame, random_image(6, 11, 77), flow_of(6, 10, 0, 0, 0, 0), mask_of(6, 10, 1.0f),
                                {10, 6}),
                 std::invalid_argument);
}

// Changes the red byte at the first count points of the stride grid, row by row, in a copy. The
// points match those the duplicate test samples at the same stride. A grid with fewer points ends
// the loops early, so count must fit. The sum wraps at 256, so base and delta need to stay below
// that.
cv::Mat with_changed_samples(const cv::Mat& base, int count, int stride, int delta) {
    cv::Mat out = base.clone();
    int done = 0;
    for (int y = 0; y < out.rows && done < count; y += stride)
        for (int x = 0; x < out.cols && done < count; x += stride, ++done)
            out.at<cv::Vec3b>(y, x)[2] = static_cast<uint8_t>(out.at<cv::Vec3b>(y, x)[2] + delta);
    return out;
}

TEST(SamePixels, OnlyAnExactRepeatIsTheSame) {
    const cv::Mat base = random_image(1080, 1920, 80);
    cv::Mat last_byte = base.clone();
    // The very last byte in memory changes by one level, which a comparison that stops early or
    // allows a tolerance would miss.
    last_byte.at<cv::Vec3b>(1079, 1919)[2] ^= 1;
    cv::Mat first_byte = base.clone();
    first_byte.at<cv::Vec3b>(0, 0)[0] ^= 0x80;
    const cv::Mat big = random_image(40, 40, 81);
    const cv::Mat view = big(cv::Rect(3, 5, 20, 10));  // not continuous
    // The clone is packed while the view keeps the 40-pixel row step of its parent, so the
    // comparison has to walk rows with two different steps.
    cv::Mat view_changed = view.clone();
    view_changed.at<cv::Vec3b>(9, 19)[1] += 1;
    struct Case {
        const char* what;
        cv::Mat a, b;
        bool same;
    };
    const Case cases[] = {
        {"a copy", base, base.clone(), true},
        {"the last sample one level off", base, last_byte, false},
        {"the first sample", base, first_byte, false},
        {"a view and its copy", view, view.clone(), true},
        {"a view and a changed copy", view, view_changed, false},
        {"two sizes", base, base(cv::Rect(0, 0, 1919, 1080)).clone(), false},
        {"two types", cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(0)), cv::Mat(4, 4, CV_8UC4, cv::Scalar::all(0)), false},
        {"both empty", cv::Mat(0, 0, CV_8UC3), cv::Mat(0, 0, CV_8UC3), true},
        {"one empty", cv::Mat(0, 0, CV_8UC3), base, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(same_pixels(c.a, c.b), c.same) << c.what;
        // Swapping the arguments must not matter, including when one side is empty or only one has
        // gaps between rows.
        EXPECT_EQ(same_pixels(c.b, c.a), c.same) << c.what;
    }
}

TEST(ReferenceDedup, OnePercentBoundaryAt1080p) {
    const cv::Mat base = solid(1080, 1920, {40, 40, 40});
    EXPECT_TRUE(reference_dedup(base, base.clone()));
    // Stride 8 samples 135 rows of 240 points, 32400 in all, and one percent of that is 324. With
    // 323 changed the share is just under the limit; with 324 it equals the limit, which already
    // counts as a new frame.
    EXPECT_TRUE(reference_dedup(base, with_changed_samples(base, 323, 8, 20)));
    EXPECT_FALSE(reference_dedup(base, with_changed_samples(base, 324, 8, 20)));
}

TEST(ReferenceDedup, OnlyDifferencesAboveTheThresholdCount) {
    const cv::Mat base = solid(540, 960, {40, 40, 40});
    // All 8160 samples differ by exactly the threshold: nothing changed.
    EXPECT_TRUE(reference_dedup(base, solid(540, 960, {45, 45, 45})));
    // One channel one level above the threshold of 5 is enough for a sample to count as changed;
    // the other two being equal does not average it away.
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
    // 1/4096 is a power of two and exact in double, so this really tests equality with the limit.
    // The next line's 1/4000 is slightly larger, and the same frame is a duplicate again.
    EXPECT_FALSE(reference_dedup(base, one, 1, 5, 1.0 / 4096.0));  // strictly less is required
    EXPECT_TRUE(reference_dedup(base, one, 1, 5, 1.0 / 4000.0));
    // Threshold 0 counts any difference at all.
    EXPECT_FALSE(reference_dedup(base, solid(64, 64, {1, 0, 0}), 8, 0));
}

TEST(ReferenceDedup, FramesWithoutSamplesAreNotDuplicates) {
    const cv::Mat empty_rows(0, 16, CV_8UC3);
    const cv::Mat empty_cols(16, 0, CV_8UC3);
    // Without samples there is no share of changed ones to judge, and the answer must be false
    // even for a frame compared with itself. The exact comparison differs: it calls two empty
    // images of one type and size the same.
    EXPECT_FALSE(reference_dedup(empty_rows, empty_rows));
    EXPECT_FALSE(reference_dedup(empty_cols, empty_cols));
}

}  // namespace
}  // namespace qex
