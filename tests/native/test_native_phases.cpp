// SPDX-License-Identifier: GPL-3.0-or-later
// fast_postprocess_phases against what it replaces: fast_postprocess of the picture shuffled out
// of the 12 phase planes, and the reference conversion of that picture, byte for byte, over the
// upscaler's size and odd and tiny sizes (rows that end outside the vector body), with values
// that clamp, NaNs and exact halves on every phase.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/reference_ops.hpp"
#include "tests/native/native_exports.hpp"

namespace qex::test {
namespace {

Tensor phase_planes(int h, int w, uint64_t seed) {
    Tensor t = random_uniform({1, 12, h, w}, -0.2f, 1.2f, seed);
    const float specials[] = {with_product(126.5f), with_product(127.5f), with_product(0.5f), 1.0f, 0.0f,
                              std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()};
    // Every eleventh value is a special one, so each phase and the tail get some.
    for (size_t i = 0; i < t.size(); i += 11) t[i] = specials[(i / 11) % std::size(specials)];
    return t;
}

cv::Mat through_phases(const Tensor& phases) {
    const int h = int(phases.dim(2)), w = int(phases.dim(3));
    cv::Mat out(2 * h, 2 * w, CV_8UC3, cv::Scalar::all(77));
    native().fast_postprocess_phases(nullptr, phases.data(), out.ptr<uint8_t>(), h, w);
    return out;
}

cv::Mat through_plain(const Tensor& phases) {
    const Tensor picture = depth_to_space_x2(phases);
    const int h = int(picture.dim(2)), w = int(picture.dim(3));
    cv::Mat out(h, w, CV_8UC3, cv::Scalar::all(77));
    native().fast_postprocess(nullptr, picture.data(), out.ptr<uint8_t>(), h, w);
    return out;
}

TEST(NativePostprocessPhases, SameBytesAsThePlainAndTheReferenceConversionOfTheShuffledPicture) {
    struct Size2 {
        int h, w;
    };
    // The upscaler's input size, then sizes whose 4 h w output pixels leave a tail of 4 (h and w
    // odd) or none, rows shorter and longer than the eight-column vector body.
    const Size2 sizes[] = {{UPSCALE_IN_H, UPSCALE_IN_W}, {1, 1}, {1, 2}, {3, 5}, {1, 7}, {5, 9},
                           {2, 13}, {7, 17}, {3, 33}, {9, 8}, {1, 9}, {4, 24}};
    uint64_t seed = 1;
    for (const Size2 s : sizes) {
        const Tensor phases = phase_planes(s.h, s.w, seed++);
        const cv::Mat fast = through_phases(phases);
        const cv::Mat plain = through_plain(phases);
        ASSERT_EQ(cv::norm(fast, plain, cv::NORM_INF), 0.0) << s.w << "x" << s.h;
        ASSERT_EQ(cv::norm(fast, reference_postprocess_phases(phases), cv::NORM_INF), 0.0) << s.w << "x" << s.h;
    }
}

TEST(NativePostprocessPhases, PhaseCTimesFourPlusDyTimesTwoPlusDxIsColourCOfPixelDyDx) {
    Tensor phases({1, 12, 1, 1});
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 4; ++k) phases[c * 4 + k] = float(10 * (c + 1) + k) / 255.0f;
    const cv::Mat out = through_phases(phases);
    ASSERT_EQ(out.size(), cv::Size(2, 2));
    for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
            const cv::Vec3b px = out.at<cv::Vec3b>(dy, dx);
            const int k = dy * 2 + dx;
            EXPECT_EQ(px[2], 10 + k) << "red of " << dy << "," << dx;
            EXPECT_EQ(px[1], 20 + k) << "green";
            EXPECT_EQ(px[0], 30 + k) << "blue";
        }
}

}  // namespace
}  // namespace qex::test
