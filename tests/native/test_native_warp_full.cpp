// SPDX-License-Identifier: GPL-3.0-or-later
// fast_warp_full against the reference full-size warp and against its own arithmetic, over the
// system's sizes, odd sizes (rows that end in a scalar tail), frames narrower than eight pixels
// and displacements that reach past every edge; with one thread and with two, without a context
// and with one (whose scratch memory and helper thread serve call after call).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/reference_ops.hpp"
#include "tests/native/native_exports.hpp"

namespace qex::test {
namespace {

struct WarpFullCase {
    const char* what;
    int flow_h, flow_w;
    int h, w;
};

const WarpFullCase kCases[] = {
    {"system 320x192 -> 960x540", FLOW_H, FLOW_W, UPSCALE_OUT_H, UPSCALE_OUT_W},
    {"odd 9x7 -> 31x23", 7, 9, 23, 31},
    {"tail of 5 13x11 -> 45x27", 11, 13, 27, 45},
    {"narrower than a group 2x2 -> 5x3", 2, 2, 3, 5},
    {"one flow pixel 1x1 -> 17x6", 1, 1, 6, 17},
    {"same size 16x12", 12, 16, 12, 16},
    {"one pixel", 1, 1, 1, 1},
};

struct Inputs {
    cv::Mat frame0, frame1;
    FlowField flow;
    BlendMask mask;
};

// Displacements of up to `amplitude` flow pixels (many positions then leave the frame) and
// masks in [0, 1].
Inputs random_inputs(const WarpFullCase& c, float amplitude, uint64_t seed) {
    Inputs in{random_image(c.h, c.w, seed), random_image(c.h, c.w, seed + 1),
              random_uniform({1, 4, c.flow_h, c.flow_w}, -amplitude, amplitude, seed + 2),
              random_uniform({1, 1, c.flow_h, c.flow_w}, 0.0f, 1.0f, seed + 3)};
    return in;
}

cv::Mat native_warp_full(const Inputs& in, int threads, int* status = nullptr, TurboContext* ctx = nullptr) {
    cv::Mat out(in.frame0.size(), CV_8UC3, cv::Scalar::all(7));
    const int r = native().fast_warp_full(ctx, in.frame0.ptr<uint8_t>(), in.frame1.ptr<uint8_t>(), in.flow.data(),
                                          in.mask.data(), out.ptr<uint8_t>(), in.frame0.rows, in.frame0.cols,
                                          static_cast<int>(in.flow.dim(2)), static_cast<int>(in.flow.dim(3)), threads);
    if (status != nullptr) *status = r;
    return out;
}

bool same_image(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF) == 0; }

// --- the definition, one pixel and channel at a time in single precision ----------------------

struct Axis {
    std::vector<int> lo, hi;
    std::vector<float> w_lo, w_hi;
};

Axis axis(int big, int small) {
    Axis a;
    for (int i = 0; i < big; ++i) {
        float pos = static_cast<float>((i + 0.5) * small / big - 0.5);
        pos = std::clamp(pos, 0.0f, float(small - 1));
        const int lo = int(pos);
        a.lo.push_back(lo);
        a.hi.push_back(std::min(lo + 1, small - 1));
        a.w_hi.push_back(pos - float(lo));
        a.w_lo.push_back(1.0f - a.w_hi.back());
    }
    return a;
}

float sample(const cv::Mat& src, float sx, float sy, int c) {
    sx = std::isnan(sx) ? 0.0f : std::clamp(sx, 0.0f, float(src.cols - 1));
    sy = std::isnan(sy) ? 0.0f : std::clamp(sy, 0.0f, float(src.rows - 1));
    const int x0 = int(sx), y0 = int(sy);
    const int x1 = std::min(x0 + 1, src.cols - 1), y1 = std::min(y0 + 1, src.rows - 1);
    const float fx = sx - float(x0), fy = sy - float(y0);
    const float gx = 1.0f - fx, gy = 1.0f - fy;
    auto at = [&](int y, int x) { return float(src.at<cv::Vec3b>(y, x)[c]); };
    float v = at(y0, x0) * (gy * gx);
    v = v + at(y0, x1) * (gy * fx);
    v = v + at(y1, x0) * (fy * gx);
    return v + at(y1, x1) * (fy * fx);
}

cv::Mat model_warp_full(const Inputs& in, cv::Mat* disagreement = nullptr) {
    const int h = in.frame0.rows, w = in.frame0.cols;
    const int fh = int(in.flow.dim(2)), fw = int(in.flow.dim(3));
    const Axis cols = axis(w, fw), rows = axis(h, fh);
    const float scale[2] = {float(double(w) / fw), float(double(h) / fh)};
    auto plane = [&](int p) { return p < 4 ? in.flow.data() + size_t(p) * fh * fw : in.mask.data(); };
    cv::Mat out(h, w, CV_8UC3);
    if (disagreement != nullptr) disagreement->create(h, w, CV_8UC1);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            float apart = 0.0f;
            float e[5];
            for (int p = 0; p < 5; ++p) {
                auto across = [&](int r) {
                    const float* row = plane(p) + size_t(r) * fw;
                    return row[cols.lo[x]] * cols.w_lo[x] + row[cols.hi[x]] * cols.w_hi[x];
                };
                e[p] = across(rows.lo[y]) * rows.w_lo[y] + across(rows.hi[y]) * rows.w_hi[y];
            }
            for (int c = 0; c < 3; ++c) {
                const float a = sample(in.frame0, float(x) + e[0] * scale[0], float(y) + e[1] * scale[1], c);
                const float b = sample(in.frame1, float(x) + e[2] * scale[0], float(y) + e[3] * scale[1], c);
                const float v = a * e[4] + b * (1.0f - e[4]);
                // Nearest, ties to even (this thread's rounding mode is the default one).
                out.at<cv::Vec3b>(y, x)[c] = uint8_t(std::isnan(v) ? 0 : int(std::nearbyint(std::clamp(v, 0.0f, 255.0f))));
                apart = apart + std::fabs(a - b);
            }
            if (disagreement != nullptr)
                disagreement->at<uint8_t>(y, x) = uint8_t(int(std::nearbyint(std::clamp(apart, 0.0f, 255.0f))));
        }
    }
    return out;
}

// -----------------------------------------------------------------------------------------------

TEST(NativeWarpFull, MatchesItsArithmeticExactlyOnOneAndTwoThreads) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const WarpFullCase& c : kCases) {
        for (const float amplitude : {1.5f, 40.0f}) {
            Inputs in = random_inputs(c, amplitude, 900 + c.w);
            // Masks beyond [0, 1] extrapolate past the byte range; NaN positions read the corner.
            for (size_t i = 0; i < in.mask.size(); i += 3) in.mask[i] = in.mask[i] * 3.0f - 1.0f;
            in.flow[in.flow.size() / 2] = nan;
            const cv::Mat want = model_warp_full(in);
            for (const int threads : {1, 2}) {
                int status = 0;
                EXPECT_TRUE(same_image(native_warp_full(in, threads, &status), want))
                    << c.what << " amplitude " << amplitude << " threads " << threads;
                EXPECT_EQ(status, 1);
            }
        }
    }
}

// A context keeps the scratch memory, the tables and the helper thread from call to call: sizes
// that change between calls (tables filled again, memory grown) and calls from two threads on one
// context at once (one uses its state, the other memory of its own) give the same bytes.
TEST(NativeWarpFull, WithAContextTheSameBytesCallAfterCallAndFromTwoThreadsAtOnce) {
    TurboContext* ctx = native().turbo_init(UPSCALE_OUT_W, UPSCALE_OUT_H, FLOW_W, FLOW_H);
    ASSERT_NE(ctx, nullptr);
    std::vector<Inputs> inputs;
    std::vector<cv::Mat> wanted;
    for (const WarpFullCase& c : kCases) {
        inputs.push_back(random_inputs(c, 20.0f, 700 + c.h));
        wanted.push_back(model_warp_full(inputs.back()));
    }
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < inputs.size(); ++i) {
            for (const int threads : {2, 1, 2}) {
                int status = 0;
                EXPECT_TRUE(same_image(native_warp_full(inputs[i], threads, &status, ctx), wanted[i]))
                    << kCases[i].what << " round " << round << " threads " << threads;
                EXPECT_EQ(status, 1);
            }
        }
    }
    const Inputs& big = inputs.front();
    const cv::Mat& want = wanted.front();
    auto many = [&] {
        int wrong = 0;
        for (int i = 0; i < 20; ++i) wrong += same_image(native_warp_full(big, 2, nullptr, ctx), want) ? 0 : 1;
        return wrong;
    };
    int wrong_other = 0;
    std::thread other([&] { wrong_other = many(); });
    const int wrong_here = many();
    other.join();
    EXPECT_EQ(wrong_here + wrong_other, 0);
    native().turbo_cleanup(ctx);  // ends the helper thread
}

TEST(NativeWarpFull, WithinToleranceOfTheReference) {
    for (const WarpFullCase& c : kCases) {
        for (const float amplitude : {1.5f, 40.0f}) {
            const Inputs in = random_inputs(c, amplitude, 950 + c.h);
            const cv::Mat got = native_warp_full(in, 2);
            const cv::Mat expected = reference_warp_full(in.frame0, in.frame1, in.flow, in.mask);
            cv::Mat diff;
            cv::absdiff(got, expected, diff);
            const double worst = cv::norm(diff, cv::NORM_INF);
            const double mean = cv::mean(diff.reshape(1))[0];
            std::printf("  warp_full %-34s amplitude %4.1f max |native - reference| = %.0f, mean = %.3f\n", c.what,
                        amplitude, worst, mean);
            // The reference samples at 1/32-pixel steps: on noise that moves a sample by up to a
            // few levels; everywhere else both compute the same bilinear warp.
            EXPECT_LE(worst, 8.0) << c.what;
            EXPECT_LT(mean, 1.0) << c.what;
        }
    }
}

// The checked form: the same picture as fast_warp_full, and per pixel how far apart the two
// samples are, exactly as defined and within tolerance of the reference's two remapped frames.
TEST(NativeWarpFull, CheckedFormGivesTheSamePictureAndHowFarApartTheSamplesAre) {
    for (const WarpFullCase& c : kCases) {
        for (const float amplitude : {1.5f, 40.0f}) {
            const Inputs in = random_inputs(c, amplitude, 970 + c.w);
            cv::Mat want_apart;
            const cv::Mat want = model_warp_full(in, &want_apart);
            for (const int threads : {1, 2}) {
                cv::Mat out(in.frame0.size(), CV_8UC3, cv::Scalar::all(7));
                cv::Mat apart(in.frame0.size(), CV_8UC1, cv::Scalar(7));
                EXPECT_EQ(native().fast_warp_full_checked(nullptr, in.frame0.ptr<uint8_t>(), in.frame1.ptr<uint8_t>(),
                                                          in.flow.data(), in.mask.data(), out.ptr<uint8_t>(),
                                                          apart.ptr<uint8_t>(), c.h, c.w, c.flow_h, c.flow_w, threads),
                          1);
                EXPECT_TRUE(same_image(out, want)) << c.what << " threads " << threads;
                EXPECT_TRUE(same_image(apart, want_apart)) << c.what << " threads " << threads;
            }
            cv::Mat reference_apart;
            reference_warp_full(in.frame0, in.frame1, in.flow, in.mask, &reference_apart);
            cv::Mat diff;
            cv::absdiff(want_apart, reference_apart, diff);
            // Each of the reference's two samples is rounded to a byte and placed at 1/32 pixel.
            EXPECT_LE(cv::norm(diff, cv::NORM_INF), 24.0) << c.what;
            EXPECT_LT(cv::mean(diff)[0], 3.0) << c.what;
        }
    }
}

// Reference-free cases whose answer is known exactly.
TEST(NativeWarpFull, WholePixelShiftsAndTheEdges) {
    // 40 x 30 frames over a 20 x 10 flow: one flow pixel is 2 frame pixels across and 3 down.
    const WarpFullCase c{"shift", 10, 20, 30, 40};
    struct Shift {
        float dx, dy;  // in flow pixels
    };
    // Powers of two, so that a constant enlarges to itself exactly whatever the weights.
    for (const Shift s : {Shift{1, 0}, Shift{0, -1}, Shift{-2, 2}, Shift{64, 64}, Shift{-64, 0}}) {
        Inputs in = random_inputs(c, 0, 980);
        const size_t n = 10 * 20;
        std::fill_n(in.flow.data(), n, s.dx);
        std::fill_n(in.flow.data() + n, n, s.dy);
        std::fill_n(in.flow.data() + 2 * n, 2 * n, 0.0f);
        for (const float m : {1.0f, 0.0f}) {
            std::fill_n(in.mask.data(), n, m);
            const cv::Mat got = native_warp_full(in, 2);
            const cv::Mat& src = m == 1.0f ? in.frame0 : in.frame1;
            for (int y = 0; y < 30; ++y)
                for (int x = 0; x < 40; ++x) {
                    const int sx = m == 1.0f ? std::clamp(x + int(s.dx * 2), 0, 39) : x;
                    const int sy = m == 1.0f ? std::clamp(y + int(s.dy * 3), 0, 29) : y;
                    ASSERT_EQ(got.at<cv::Vec3b>(y, x), src.at<cv::Vec3b>(sy, sx))
                        << s.dx << "," << s.dy << " mask " << m << " at " << x << "," << y;
                }
        }
    }
}

// The blend's rounding, as everywhere: nearest byte, an exact half to the even byte, on the
// vector body (columns 0-7 of each row), the tail (columns 8-12) and the reference. Flow and
// frames of one size and a zero flow: both paths sample the frames exactly.
TEST(NativeWarpFull, BlendRoundsToNearestTiesToEvenOnBodyTailAndReference) {
    struct Case {
        uint8_t a, b;
        float mask;
        int expected;
    };
    const Case cases[] = {{101, 100, 0.5f, 100}, {102, 101, 0.5f, 102}, {103, 0, 0.5f, 52},
                          {255, 0, 0.25f, 64},   {255, 0, 0.75f, 191},  {200, 10, 2.0f, 255}};
    for (const Case& c : cases) {
        Inputs in{cv::Mat(3, 13, CV_8UC3, cv::Scalar::all(c.a)), cv::Mat(3, 13, CV_8UC3, cv::Scalar::all(c.b)),
                  FlowField({1, 4, 3, 13}), BlendMask({1, 1, 3, 13}, c.mask)};
        const cv::Mat want(3, 13, CV_8UC3, cv::Scalar::all(c.expected));
        for (const int threads : {1, 2})
            EXPECT_TRUE(same_image(native_warp_full(in, threads), want)) << int(c.a) << " " << int(c.b) << " " << c.mask;
        EXPECT_TRUE(same_image(reference_warp_full(in.frame0, in.frame1, in.flow, in.mask), want))
            << "reference " << int(c.a) << " " << int(c.b) << " " << c.mask;
    }
}

TEST(NativeWarpFull, EmptyFrameOrFlowWritesNothing) {
    const cv::Mat frame = random_image(4, 4, 990);
    const FlowField flow({1, 4, 2, 2});
    const BlendMask mask({1, 1, 2, 2}, 1.0f);
    cv::Mat out(4, 4, CV_8UC3, cv::Scalar::all(7));
    for (const auto& [h, w, fh, fw] : {std::array{0, 4, 2, 2}, std::array{4, 0, 2, 2}, std::array{4, 4, 0, 2},
                                       std::array{4, 4, 2, -1}}) {
        EXPECT_EQ(native().fast_warp_full(nullptr, frame.ptr<uint8_t>(), frame.ptr<uint8_t>(), flow.data(),
                                          mask.data(), out.ptr<uint8_t>(), h, w, fh, fw, 2),
                  1);
    }
    EXPECT_EQ(cv::norm(out - cv::Scalar::all(7), cv::NORM_INF), 0.0);
}

}  // namespace
}  // namespace qex::test
