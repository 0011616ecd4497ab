// SPDX-License-Identifier: GPL-3.0-or-later
// The native kernels against the reference operations over the system's sizes and over odd and
// tiny sizes whose pixel count is not a multiple of eight (the scalar tail): the conversions give
// the reference's exact values, the warp (which interpolates from unquantised positions) stays
// within its tolerance and prints the largest difference found; and the kernels' own edge cases,
// on the vector body and on the tail.
#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/reference_ops.hpp"
#include "tests/native/native_exports.hpp"

namespace qex::test {
namespace {

struct Size2 {
    int h;
    int w;
};

std::string name_of(Size2 s) { return std::to_string(s.w) + "x" + std::to_string(s.h); }

// The system's frame sizes (multiples of eight pixels: vector body only), then sizes that leave a
// tail of every length from 1 to 7 pixels, alone or after a body.
const std::vector<Size2> kSizes = {
    {UPSCALE_OUT_H, UPSCALE_OUT_W}, {UPSCALE_IN_H, UPSCALE_IN_W}, {FLOW_H, FLOW_W},
    {1, 1}, {5, 3}, {1, 7}, {11, 13}, {1, 8}, {3, 3}, {2, 5}, {9, 1}, {4, 5}, {31, 17}, {97, 45},
};

// --- preprocess -------------------------------------------------------------------------------

TEST(NativePreprocess, MatchesReferenceOnEverySize) {
    for (const Size2 s : kSizes) {
        const cv::Mat image = random_image(s.h, s.w, 100 + s.h * 7 + s.w);
        const Tensor expected = reference_preprocess(image);
        Tensor got({1, 3, s.h, s.w}, -1.0f);
        native().fast_preprocess(nullptr, image.ptr<uint8_t>(), got.data(), s.h, s.w);
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << name_of(s) << " element " << i;
    }
}

// Body and tail alike divide by 255 as the reference does: every element is the correctly
// rounded quotient, whatever its position.
TEST(NativePreprocess, BodyAndTailDivideBy255) {
    for (const Size2 s : kSizes) {
        cv::Mat image(s.h, s.w, CV_8UC3);
        uint8_t* px = image.ptr<uint8_t>();
        for (size_t i = 0; i < image.total() * 3; ++i) px[i] = static_cast<uint8_t>((i * 7 + i / 3) % 256);
        const int64_t n = int64_t(s.h) * s.w;
        Tensor got({1, 3, s.h, s.w});
        native().fast_preprocess(nullptr, px, got.data(), s.h, s.w);
        for (int64_t i = 0; i < n; ++i) {
            for (int plane = 0; plane < 3; ++plane) {
                const float sample = px[3 * i + (2 - plane)];
                const float expected = static_cast<float>(static_cast<double>(sample) / 255.0);
                ASSERT_EQ(got[plane * n + i], expected) << name_of(s) << " pixel " << i << " plane " << plane;
            }
        }
    }
}

TEST(NativePreprocess, ExtremesAreExactOnBodyAndTail) {
    for (const uint8_t value : {uint8_t{0}, uint8_t{255}}) {
        const cv::Mat image(3, 5, CV_8UC3, cv::Scalar::all(value));  // 8 body + 7 tail pixels
        Tensor got({1, 3, 3, 5}, -1.0f);
        native().fast_preprocess(nullptr, image.ptr<uint8_t>(), got.data(), 3, 5);
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], value == 255 ? 1.0f : 0.0f) << i;
    }
}

TEST(NativePreprocess, ReversesTheChannelOrder) {
    const cv::Mat image(1, 9, CV_8UC3, cv::Scalar(10, 20, 30));  // blue 10, green 20, red 30
    Tensor got({1, 3, 1, 9});
    native().fast_preprocess(nullptr, image.ptr<uint8_t>(), got.data(), 1, 9);
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(got[0 * 9 + i], 30.0f / 255.0f, 1e-7f) << i;
        EXPECT_NEAR(got[1 * 9 + i], 20.0f / 255.0f, 1e-7f) << i;
        EXPECT_NEAR(got[2 * 9 + i], 10.0f / 255.0f, 1e-7f) << i;
    }
}

// --- postprocess ------------------------------------------------------------------------------

// Values beyond [0, 1] as an upscaler may give them, with exact halves, NaNs and infinities
// sprinkled in: the native bytes are the reference's bytes, on the vector body and on the tail.
TEST(NativePostprocess, SameBytesAsReferenceOnEverySize) {
    const float specials[] = {with_product(126.5f), with_product(127.5f), with_product(0.5f), with_product(254.5f),
                              std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 0.5f};
    for (const Size2 s : kSizes) {
        for (const auto& [lo, hi] : {std::pair{0.0f, 1.0f}, std::pair{-0.25f, 1.25f}}) {
            Tensor t = random_uniform({1, 3, s.h, s.w}, lo, hi, 200 + s.h * 3 + s.w);
            for (size_t i = 0; i < t.size(); i += 5) t[i] = specials[(i / 5) % std::size(specials)];
            const cv::Mat expected = reference_postprocess(t);
            cv::Mat got(s.h, s.w, CV_8UC3, cv::Scalar::all(7));
            native().fast_postprocess(nullptr, t.data(), got.ptr<uint8_t>(), s.h, s.w);
            ASSERT_EQ(cv::norm(got, expected, cv::NORM_INF), 0.0) << name_of(s) << " [" << lo << ", " << hi << ")";
        }
    }
}

// One value in every plane of a 3 x 5 tensor (pixels 0-7 on the body, 8-14 on the tail); the
// bytes of the result.
std::vector<int> postprocess_constant(float value) {
    const Tensor t({1, 3, 3, 5}, value);
    cv::Mat out(3, 5, CV_8UC3, cv::Scalar::all(7));
    native().fast_postprocess(nullptr, t.data(), out.ptr<uint8_t>(), 3, 5);
    std::vector<int> samples;
    for (size_t i = 0; i < out.total() * 3; ++i) samples.push_back(out.ptr<uint8_t>()[i]);
    return samples;
}

// The one conversion rule: clamp to [0, 1] (NaN gives 0), x 255, nearest byte, an exact half to
// the even byte. The same answer on the vector body, on the tail and on the reference path.
TEST(NativePostprocess, EdgeValuesGiveOneAnswerOnBodyTailAndReference) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        float value;
        int expected;
    };
    const Case cases[] = {
        {"0", 0.0f, 0},
        {"-0", -0.0f, 0},
        {"1.0", 1.0f, 255},
        {"0.5 (127.5, a tie)", 0.5f, 128},
        {"126.5/255 (a tie)", with_product(126.5f), 126},
        {"127.5/255 (a tie)", with_product(127.5f), 128},
        {"0.5/255 (a tie)", with_product(0.5f), 0},
        {"1.5/255 (a tie)", with_product(1.5f), 2},
        {"254.5/255 (a tie)", with_product(254.5f), 254},
        {"just below the 126.5 tie", std::nextafter(with_product(126.5f), 0.0f), 126},
        {"just above the 126.5 tie", std::nextafter(with_product(126.5f), 1.0f), 127},
        {"100.6/255 (truncation would give 100)", 100.6f / 255.0f, 101},
        {"254.9/255", 254.9f / 255.0f, 255},
        {"0.25 (63.75)", 0.25f, 64},
        {"1.2", 1.2f, 255},
        {"-0.3", -0.3f, 0},
        {"NaN", nan, 0},
        {"-inf", -inf, 0},
        {"+inf", inf, 255},
    };
    for (const Case& c : cases) {
        const std::vector<int> samples = postprocess_constant(c.value);
        for (size_t i = 0; i < samples.size(); ++i)
            ASSERT_EQ(samples[i], c.expected) << c.what << (i < 8 * 3 ? " body" : " tail") << " sample " << i;
        const cv::Mat reference = reference_postprocess(Tensor({1, 3, 1, 1}, c.value));
        EXPECT_EQ(reference.at<cv::Vec3b>(0, 0), cv::Vec3b::all(uchar(c.expected))) << c.what << " reference";
    }
}

// The rounding is the library's own, not the calling thread's rounding mode: a thread that set
// another mode gets the same bytes. 0.5 x 255 = 127.5 and 0.25 x 255 = 63.75 are exact in every
// mode, so only the conversion could tell the modes apart.
TEST(NativePostprocess, RoundingDoesNotFollowTheThreadsRoundingMode) {
    for (const int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        ASSERT_EQ(std::fesetround(mode), 0);
        const std::vector<int> half = postprocess_constant(0.5f);
        const std::vector<int> quarter = postprocess_constant(0.25f);
        const cv::Mat reference = reference_postprocess(Tensor({1, 3, 1, 1}, 0.5f));
        std::fesetround(FE_TONEAREST);
        EXPECT_EQ(half, std::vector<int>(half.size(), 128)) << "mode " << mode;
        EXPECT_EQ(quarter, std::vector<int>(quarter.size(), 64)) << "mode " << mode;
        EXPECT_EQ(reference.at<cv::Vec3b>(0, 0), cv::Vec3b::all(128)) << "reference, mode " << mode;
    }
}

TEST(NativePostprocess, WritesBlueGreenRedFromThePlanes) {
    Tensor t({3, 1, 11});
    for (int i = 0; i < 11; ++i) {
        t[0 * 11 + i] = 30.0f / 255.0f;  // red
        t[1 * 11 + i] = 20.0f / 255.0f;  // green
        t[2 * 11 + i] = 10.0f / 255.0f;  // blue
    }
    cv::Mat out(1, 11, CV_8UC3);
    native().fast_postprocess(nullptr, t.data(), out.ptr<uint8_t>(), 1, 11);
    for (int x = 0; x < 11; ++x) EXPECT_EQ(out.at<cv::Vec3b>(0, x), cv::Vec3b(10, 20, 30)) << x;
}

// --- warp -------------------------------------------------------------------------------------

struct WarpInputs {
    cv::Mat lr0;
    cv::Mat lr1;
    FlowField flow;
    BlendMask mask;
};

WarpInputs random_warp_inputs(Size2 s, uint64_t seed) {
    return {random_image(s.h, s.w, seed), random_image(s.h, s.w, seed + 1), random_flow(s.h, s.w, seed + 2),
            random_uniform({1, 1, s.h, s.w}, 0.0f, 1.0f, seed + 3)};
}

// Runs the kernel in a context whose flow size is exactly the frame's, so that a write past the
// warp buffers is caught by the address sanitizer.
cv::Mat native_warp(const WarpInputs& in, TurboContext* ctx = nullptr) {
    const int h = in.lr0.rows;
    const int w = in.lr0.cols;
    cv::Mat out(h, w, CV_8UC3, cv::Scalar::all(7));
    if (ctx != nullptr) {
        native().fast_warp(ctx, in.lr0.ptr<uint8_t>(), in.lr1.ptr<uint8_t>(), in.flow.data(), in.mask.data(),
                           out.ptr<uint8_t>(), h, w);
    } else {
        ScopedContext own(UPSCALE_OUT_W, UPSCALE_OUT_H, w, h);
        native().fast_warp(own.get(), in.lr0.ptr<uint8_t>(), in.lr1.ptr<uint8_t>(), in.flow.data(),
                           in.mask.data(), out.ptr<uint8_t>(), h, w);
    }
    return out;
}

struct Difference {
    double max;
    double mean;
};

Difference difference(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    Difference d{};
    cv::minMaxLoc(diff.reshape(1), nullptr, &d.max);
    d.mean = cv::mean(diff.reshape(1))[0];
    return d;
}

TEST(NativeWarp, WithinToleranceOfReferenceOnEverySize) {
    for (const Size2 s : kSizes) {
        if (int64_t(s.h) * s.w > int64_t(FLOW_W) * FLOW_H) continue;  // warps run at flow size at most
        for (uint64_t seed : {300u, 310u, 320u}) {
            const WarpInputs in = random_warp_inputs(s, seed + s.h * 5 + s.w);
            const cv::Mat got = native_warp(in);
            const cv::Mat expected = reference_warp(in.lr0, in.lr1, in.flow, in.mask, cv::Size(s.w, s.h));
            const Difference d = difference(got, expected);
            std::printf("  warp %-8s seed %3u max |native - reference| = %.0f, mean = %.3f\n", name_of(s).c_str(),
                        unsigned(seed), d.max, d.mean);
            EXPECT_LT(d.max, 30.0) << name_of(s);
            EXPECT_LT(d.mean, 5.0) << name_of(s);
        }
    }
}

// The system's case: 320 x 192 warped, then enlarged to 960 x 540 with the bicubic resize that
// the core applies; the differences carry into the bicubic neighbourhoods.
TEST(NativeWarp, EnlargedWithinToleranceOfReference) {
    const cv::Size big(UPSCALE_OUT_W, UPSCALE_OUT_H);
    for (uint64_t seed : {400u, 410u, 420u, 430u}) {
        const WarpInputs in = random_warp_inputs({FLOW_H, FLOW_W}, seed);
        cv::Mat enlarged;
        cv::resize(native_warp(in), enlarged, big, 0, 0, cv::INTER_CUBIC);
        const Difference d = difference(enlarged, reference_warp(in.lr0, in.lr1, in.flow, in.mask, big));
        std::printf("  warp 320x192 -> 960x540 seed %u max |native - reference| = %.0f, mean = %.3f\n",
                    unsigned(seed), d.max, d.mean);
        EXPECT_LT(d.max, 30.0);
        EXPECT_LT(d.mean, 5.0);
    }
}

WarpInputs constant_flow_inputs(Size2 s, float dx0, float dy0, float dx1, float dy1, float m) {
    WarpInputs in{random_image(s.h, s.w, 500), random_image(s.h, s.w, 501), FlowField({1, 4, s.h, s.w}),
                  BlendMask({1, 1, s.h, s.w}, m)};
    const size_t n = size_t(s.h) * s.w;
    const float d[4] = {dx0, dy0, dx1, dy1};
    for (size_t plane = 0; plane < 4; ++plane) std::fill_n(in.flow.data() + plane * n, n, d[plane]);
    return in;
}

// The picture `src` sampled at whole-pixel positions given per output pixel.
template <class Position>
cv::Mat resampled(const cv::Mat& src, Position position) {
    cv::Mat out(src.size(), src.type());
    for (int y = 0; y < src.rows; ++y) {
        for (int x = 0; x < src.cols; ++x) {
            const cv::Point p = position(x, y);
            out.at<cv::Vec3b>(y, x) = src.at<cv::Vec3b>(p.y, p.x);
        }
    }
    return out;
}

bool same_image(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF) == 0; }

TEST(NativeWarp, ZeroFlowAndWholeMaskGiveOneFrameUnchanged) {
    for (const Size2 s : {Size2{FLOW_H, FLOW_W}, Size2{5, 3}, Size2{1, 1}, Size2{13, 11}}) {
        const WarpInputs only0 = constant_flow_inputs(s, 0, 0, 0, 0, 1.0f);
        EXPECT_TRUE(same_image(native_warp(only0), only0.lr0)) << name_of(s);
        const WarpInputs only1 = constant_flow_inputs(s, 0, 0, 0, 0, 0.0f);
        EXPECT_TRUE(same_image(native_warp(only1), only1.lr1)) << name_of(s);
    }
}

TEST(NativeWarp, DisplacementsPastTheEdgeTakeTheEdge) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        float dx;
        float dy;
        cv::Point (*position)(int x, int y, int w, int h);
    };
    const Case cases[] = {
        {"past the right edge", 1000.0f, 0.0f, [](int, int y, int w, int) { return cv::Point(w - 1, y); }},
        {"past the top edge", 0.0f, -1000.0f, [](int x, int, int, int) { return cv::Point(x, 0); }},
        {"past the left edge", -1000.0f, 0.0f, [](int, int y, int, int) { return cv::Point(0, y); }},
        {"past the bottom edge", 0.0f, 1000.0f, [](int x, int, int, int h) { return cv::Point(x, h - 1); }},
        {"past a corner", 1000.0f, 1000.0f, [](int, int, int w, int h) { return cv::Point(w - 1, h - 1); }},
        {"NaN horizontal", nan, 0.0f, [](int, int y, int, int) { return cv::Point(0, y); }},
        {"NaN vertical", 0.0f, nan, [](int x, int, int, int) { return cv::Point(x, 0); }},
    };
    for (const Size2 s : {Size2{FLOW_H, FLOW_W}, Size2{7, 9}}) {
        for (const Case& c : cases) {
            auto at = [&](int x, int y) { return c.position(x, y, s.w, s.h); };
            // Frame 0 alone (mask 1) along planes 0 and 1, frame 1 alone (mask 0) along 2 and 3.
            const WarpInputs in0 = constant_flow_inputs(s, c.dx, c.dy, 0, 0, 1.0f);
            EXPECT_TRUE(same_image(native_warp(in0), resampled(in0.lr0, at))) << c.what << " frame 0 " << name_of(s);
            const WarpInputs in1 = constant_flow_inputs(s, 0, 0, c.dx, c.dy, 0.0f);
            EXPECT_TRUE(same_image(native_warp(in1), resampled(in1.lr1, at))) << c.what << " frame 1 " << name_of(s);
        }
    }
}

// Half a pixel to the right: the warp buffers hold the unrounded mean of two neighbours (exact in
// float), and the last column, clamped, its own sample.
TEST(NativeWarp, WarpBuffersHoldUnroundedSamples) {
    const Size2 s{6, 9};
    const WarpInputs in = constant_flow_inputs(s, 0.5f, 0.0f, 0.0f, -0.5f, 0.25f);
    ScopedContext ctx(UPSCALE_OUT_W, UPSCALE_OUT_H, s.w, s.h);
    native_warp(in, ctx.get());
    bool saw_half = false;
    for (int y = 0; y < s.h; ++y) {
        for (int x = 0; x < s.w; ++x) {
            for (int c = 0; c < 3; ++c) {
                const float a = in.lr0.at<cv::Vec3b>(y, x)[c];
                const float right = in.lr0.at<cv::Vec3b>(y, std::min(x + 1, s.w - 1))[c];
                const float expected0 = x + 1 < s.w ? (a + right) * 0.5f : a;
                const float b = in.lr1.at<cv::Vec3b>(y, x)[c];
                const float up = in.lr1.at<cv::Vec3b>(std::max(y - 1, 0), x)[c];
                const float expected1 = y > 0 ? (b + up) * 0.5f : b;
                const size_t i = (size_t(y) * s.w + x) * 3 + c;
                ASSERT_EQ(ctx->warp_buf0[i], expected0) << x << "," << y << "," << c;
                ASSERT_EQ(ctx->warp_buf1[i], expected1) << x << "," << y << "," << c;
                saw_half = saw_half || expected0 != std::floor(expected0);
            }
        }
    }
    EXPECT_TRUE(saw_half);
}

// The blend's one rounding rule, on the vector body, on the tail and on the reference path:
// clamp to [0, 255] (a NaN mask gives 0), nearest byte, an exact half to the even byte. With a
// zero flow both paths sample the frames exactly, so only the blend and its rounding remain.
TEST(NativeWarp, BlendRoundingAndClampGiveOneAnswerOnBodyTailAndReference) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        uint8_t a;  // frame 0's sample everywhere
        uint8_t b;  // frame 1's
        float mask;
        int expected;
    };
    const Case cases[] = {
        {"100.5, a tie", 101, 100, 0.5f, 100},
        {"101.5, a tie", 102, 101, 0.5f, 102},
        {"0.5, a tie", 1, 0, 0.5f, 0},
        {"254.5, a tie", 255, 254, 0.5f, 254},
        {"50.5, a tie", 101, 0, 0.5f, 50},
        {"51.5, a tie (truncation gives 51)", 103, 0, 0.5f, 52},
        {"63.75", 255, 0, 0.25f, 64},
        {"191.25", 255, 0, 0.75f, 191},
        {"0", 0, 0, 0.5f, 0},
        {"255", 255, 255, 0.5f, 255},
        {"above 255", 200, 10, 2.0f, 255},
        {"below 0", 200, 10, -1.0f, 0},
        {"NaN mask", 200, 10, nan, 0},
    };
    const Size2 s{3, 5};  // pixels 0-7 on the body, 8-14 on the tail
    for (const Case& c : cases) {
        WarpInputs in = constant_flow_inputs(s, 0, 0, 0, 0, c.mask);
        in.lr0.setTo(cv::Scalar::all(c.a));
        in.lr1.setTo(cv::Scalar::all(c.b));
        const cv::Mat out = native_warp(in);
        for (size_t i = 0; i < out.total() * 3; ++i) {
            ASSERT_EQ(out.ptr<uint8_t>()[i], c.expected) << c.what << (i < 8 * 3 ? " body" : " tail") << " sample " << i;
        }
        const cv::Mat reference = reference_warp(in.lr0, in.lr1, in.flow, in.mask, cv::Size(s.w, s.h));
        EXPECT_EQ(reference.at<cv::Vec3b>(1, 1), cv::Vec3b::all(uchar(c.expected))) << c.what << " reference";
    }
}

// A thread with another rounding mode gets the same blend: 100.5 (exact in every mode) stays 100.
TEST(NativeWarp, BlendRoundingDoesNotFollowTheThreadsRoundingMode) {
    const Size2 s{3, 5};
    WarpInputs in = constant_flow_inputs(s, 0, 0, 0, 0, 0.5f);
    in.lr0.setTo(cv::Scalar::all(101));
    in.lr1.setTo(cv::Scalar::all(100));
    for (const int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        ASSERT_EQ(std::fesetround(mode), 0);
        const cv::Mat out = native_warp(in);
        std::fesetround(FE_TONEAREST);
        EXPECT_EQ(cv::norm(out, cv::Mat(out.size(), out.type(), cv::Scalar::all(100)), cv::NORM_INF), 0.0)
            << "mode " << mode;
    }
}

// The warp's arithmetic as defined, one pixel and channel at a time in single precision: the
// sampled frames and the blended image must match it exactly, however the kernel groups pixels.
struct WarpModel {
    std::vector<float> warped0;
    std::vector<float> warped1;
    cv::Mat out;
};

void model_sample(const cv::Mat& src, const float* dx, const float* dy, std::vector<float>& dst) {
    const int h = src.rows;
    const int w = src.cols;
    dst.assign(size_t(h) * w * 3, 0.0f);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const size_t i = size_t(y) * w + x;
            float sx = float(x) + dx[i];
            float sy = float(y) + dy[i];
            sx = std::isnan(sx) ? 0.0f : std::max(std::min(sx, float(w - 1)), 0.0f);
            sy = std::isnan(sy) ? 0.0f : std::max(std::min(sy, float(h - 1)), 0.0f);
            const int x0 = int(sx);
            const int y0 = int(sy);
            const float fx = sx - float(x0);
            const float fy = sy - float(y0);
            const int x1 = std::min(x0 + 1, w - 1);
            const int y1 = std::min(y0 + 1, h - 1);
            const float w_tl = (1.0f - fy) * (1.0f - fx);
            const float w_tr = (1.0f - fy) * fx;
            const float w_bl = fy * (1.0f - fx);
            const float w_br = fy * fx;
            for (int c = 0; c < 3; ++c) {
                const float tl = src.at<cv::Vec3b>(y0, x0)[c];
                const float tr = src.at<cv::Vec3b>(y0, x1)[c];
                const float bl = src.at<cv::Vec3b>(y1, x0)[c];
                const float br = src.at<cv::Vec3b>(y1, x1)[c];
                float v = tl * w_tl;
                v = v + tr * w_tr;
                v = v + bl * w_bl;
                v = v + br * w_br;
                dst[3 * i + c] = v;
            }
        }
    }
}

WarpModel model_warp(const WarpInputs& in) {
    const int h = in.lr0.rows;
    const int w = in.lr0.cols;
    const size_t n = size_t(h) * w;
    WarpModel m;
    model_sample(in.lr0, in.flow.data(), in.flow.data() + n, m.warped0);
    model_sample(in.lr1, in.flow.data() + 2 * n, in.flow.data() + 3 * n, m.warped1);
    m.out.create(h, w, CV_8UC3);
    for (size_t i = 0; i < n; ++i) {
        const float weight0 = in.mask[i];
        const float weight1 = 1.0f - weight0;
        for (size_t c = 0; c < 3; ++c) {
            const float product1 = m.warped1[3 * i + c] * weight1;
            const float product0 = m.warped0[3 * i + c] * weight0;
            float v = product1 + product0;
            v = std::isnan(v) ? 0.0f : std::min(std::max(v, 0.0f), 255.0f);
            // Nearest, ties to even (this thread's rounding mode is the default one).
            m.out.ptr<uint8_t>()[3 * i + c] = static_cast<uint8_t>(std::nearbyint(v));
        }
    }
    return m;
}

TEST(NativeWarp, MatchesItsArithmeticExactly) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    int compared = 0;
    for (const Size2 s : kSizes) {
        if (int64_t(s.h) * s.w > int64_t(FLOW_W) * FLOW_H) continue;
        // Small displacements, and large ones that send many pixels past the edges.
        for (const float scale : {1.0f, 12.0f}) {
            WarpInputs in = random_warp_inputs(s, 800 + s.h * 3 + s.w);
            for (size_t i = 0; i < in.flow.size(); ++i) in.flow[i] *= scale;
            in.flow[in.flow.size() / 3] = nan;
            // Masks beyond [0, 1] extrapolate; some blends then leave the byte range.
            for (size_t i = 0; i < in.mask.size(); i += 5) in.mask[i] = in.mask[i] * 3.0f - 1.0f;
            ScopedContext ctx(UPSCALE_OUT_W, UPSCALE_OUT_H, s.w, s.h);
            const cv::Mat got = native_warp(in, ctx.get());
            const WarpModel want = model_warp(in);
            const size_t samples = size_t(s.h) * s.w * 3;
            for (size_t i = 0; i < samples; ++i) {
                ASSERT_EQ(ctx->warp_buf0[i], want.warped0[i]) << name_of(s) << " scale " << scale << " sample " << i;
                ASSERT_EQ(ctx->warp_buf1[i], want.warped1[i]) << name_of(s) << " scale " << scale << " sample " << i;
            }
            ASSERT_TRUE(same_image(got, want.out)) << name_of(s) << " scale " << scale;
            ++compared;
        }
    }
    EXPECT_GT(compared, 0);
}

// --- dedup ------------------------------------------------------------------------------------

int native_dedup(const cv::Mat& a, const cv::Mat& b, int stride = 8, int threshold = 5, float fraction = 0.01f) {
    return native().fast_dedup(a.ptr<uint8_t>(), b.ptr<uint8_t>(), a.cols, a.rows, stride, threshold, fraction);
}

// A copy of `image` in which the first `count` pixels of the stride grid (row-major) differ by
// `delta` in channel `channel`.
cv::Mat with_changed_samples(const cv::Mat& image, int count, int stride = 8, int delta = 40, int channel = 2) {
    cv::Mat out = image.clone();
    for (int y = 0; y < out.rows && count > 0; y += stride) {
        for (int x = 0; x < out.cols && count > 0; x += stride, --count) {
            uint8_t& v = out.at<cv::Vec3b>(y, x)[channel];
            v = static_cast<uint8_t>(v >= 128 ? v - delta : v + delta);
        }
    }
    return out;
}

TEST(NativeDedup, OnePercentBoundaryOn1080p) {
    const cv::Mat a = random_image(TARGET_H, TARGET_W, 600);  // 240 x 135 = 32 400 samples
    for (const auto& [stride, threshold, fraction] : {std::tuple{8, 5, 0.01f}, std::tuple{0, 5, 0.01f},
                                                      std::tuple{-3, 5, 0.01f}}) {
        EXPECT_EQ(native_dedup(a, a.clone(), stride, threshold, fraction), 1);
        EXPECT_EQ(native_dedup(a, with_changed_samples(a, 323), stride, threshold, fraction), 1) << stride;
        EXPECT_EQ(native_dedup(a, with_changed_samples(a, 324), stride, threshold, fraction), 0) << stride;
    }
    EXPECT_TRUE(reference_dedup(a, with_changed_samples(a, 323)));
    EXPECT_FALSE(reference_dedup(a, with_changed_samples(a, 324)));
}

TEST(NativeDedup, ParametersMeanWhatTheReferenceReadsInThem) {
    const cv::Mat a = random_image(UPSCALE_OUT_H, UPSCALE_OUT_W, 610);
    // Every pixel off the 8 x 8 grid changed by 128 in every channel: a stride of 0 samples only
    // the grid, as 8 does.
    cv::Mat off_grid = a.clone();
    for (int y = 0; y < a.rows; ++y) {
        for (int x = 0; x < a.cols; ++x) {
            if (x % 8 == 0 && y % 8 == 0) continue;
            for (int c = 0; c < 3; ++c) off_grid.at<cv::Vec3b>(y, x)[c] ^= 0x80;
        }
    }
    EXPECT_EQ(native_dedup(a, off_grid, 0, 5, 0.01f), 1);
    EXPECT_EQ(native_dedup(a, off_grid, 8, 5, 0.01f), 1);
    EXPECT_EQ(native_dedup(a, off_grid, 1, 5, 0.01f), 0);
    // Every pixel 3 apart in one channel: a threshold of 0 (or below) counts any difference.
    cv::Mat base;
    cv::min(a, cv::Scalar::all(250), base);
    cv::Mat near;
    cv::add(base, cv::Scalar(0, 3, 0), near);
    EXPECT_EQ(native_dedup(base, near, 8, 0, 0.01f), 0);
    EXPECT_EQ(native_dedup(base, near, 8, -1, 0.01f), 0);
    EXPECT_EQ(native_dedup(base, near, 8, 3, 0.01f), 1);
    // A fraction of 0 or less is never reached, not even by identical frames.
    EXPECT_EQ(native_dedup(a, a.clone(), 8, 5, 0.0f), 0);
    EXPECT_EQ(native_dedup(a, a.clone(), 8, 5, -0.5f), 0);
    const cv::Mat changed = with_changed_samples(a, 8160 / 50);  // 2 % of the samples
    EXPECT_EQ(native_dedup(a, changed, 8, 5, 0.01f), 0);
    EXPECT_EQ(native_dedup(a, changed, 8, 5, 0.05f), 1);
}

TEST(NativeDedup, ThresholdIsStrictInEveryChannel) {
    const cv::Mat a(64, 64, CV_8UC3, cv::Scalar(100, 100, 100));  // 8 x 8 = 64 samples
    for (int channel = 0; channel < 3; ++channel) {
        // All 64 samples 5 apart: no change. 6 apart: every sample changed.
        EXPECT_EQ(native_dedup(a, with_changed_samples(a, 64, 8, 5, channel)), 1) << channel;
        EXPECT_EQ(native_dedup(a, with_changed_samples(a, 64, 8, 6, channel)), 0) << channel;
    }
}

TEST(NativeDedup, NothingToCompareIsNeverADuplicate) {
    const cv::Mat a = random_image(4, 4, 620);
    const cv::Mat b = random_image(4, 4, 621);
    EXPECT_EQ(native().fast_dedup(a.ptr<uint8_t>(), a.ptr<uint8_t>(), 4, 0, 8, 5, 0.01f), 0);   // H = 0
    EXPECT_EQ(native().fast_dedup(a.ptr<uint8_t>(), a.ptr<uint8_t>(), 0, 4, 8, 5, 0.01f), 0);   // W = 0
    EXPECT_EQ(native().fast_dedup(a.ptr<uint8_t>(), a.ptr<uint8_t>(), -4, 4, 8, 5, 0.01f), 0);  // W < 0
    EXPECT_EQ(native().fast_dedup(a.ptr<uint8_t>(), a.ptr<uint8_t>(), 4, -4, 8, 5, 0.01f), 0);  // H < 0
    EXPECT_EQ(native_dedup(a, a.clone()), 1);
    EXPECT_EQ(native_dedup(a, b), 0);
}

TEST(NativeDedup, NanFractionIsNeverADuplicate) {
    const cv::Mat a = random_image(32, 32, 630);
    EXPECT_EQ(native_dedup(a, a.clone(), 8, 5, std::numeric_limits<float>::quiet_NaN()), 0);
}

// Same verdicts as the reference over sizes, strides, thresholds and numbers of changed samples
// around each boundary.
TEST(NativeDedup, SameVerdictsAsReference) {
    int compared = 0;
    for (const Size2 s : {Size2{UPSCALE_OUT_H, UPSCALE_OUT_W}, Size2{TARGET_H, TARGET_W}, Size2{13, 11},
                          Size2{1, 1}, Size2{5, 3}, Size2{97, 45}}) {
        const cv::Mat a = random_image(s.h, s.w, 700 + s.w);
        for (const int given_stride : {1, 3, 8, 0, -2}) {
            const int stride = given_stride > 0 ? given_stride : 8;
            const int64_t samples = int64_t((s.h + stride - 1) / stride) * ((s.w + stride - 1) / stride);
            for (const double fraction : {0.01, 0.2, 0.0}) {
                const int boundary = static_cast<int>(std::ceil(samples * fraction));
                for (const int count : {0, boundary - 1, boundary, boundary + 1, int(samples)}) {
                    if (count < 0 || count > samples) continue;
                    const cv::Mat b = with_changed_samples(a, count, stride, 9, count % 3);
                    for (const int threshold : {5, 8, 9, 0, -1}) {
                        const bool expected = reference_dedup(a, b, given_stride, threshold, fraction);
                        const int got = native_dedup(a, b, given_stride, threshold, static_cast<float>(fraction));
                        ASSERT_EQ(got, expected ? 1 : 0) << name_of(s) << " stride " << stride << " changed "
                                                         << count << " threshold " << threshold;
                        ++compared;
                    }
                }
            }
        }
    }
    std::printf("  dedup: %d verdicts compared, all equal\n", compared);
}

}  // namespace
}  // namespace qex::test
