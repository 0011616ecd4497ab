// SPDX-License-Identifier: GPL-3.0-or-later
// The area reduction: byte for byte what cv::resize with INTER_AREA makes, on the 4:3 path
// (random content, where one sum in sixteen is an exact half, and extremes) and on the ratios
// that go to OpenCV.
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/area_reduction.hpp"

namespace qex {
namespace {

enum class Content { Random, Extremes };

cv::Mat image_of(cv::Size size, int type, Content content) {
    cv::Mat image(size, type);
    cv::RNG rng(uint64_t(size.area()) * 7919 + uint64_t(type));
    if (content == Content::Random) {
        rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    } else {
        // 0 and 255 only: sums at both ends of the range, and sharp edges.
        rng.fill(image, cv::RNG::UNIFORM, 0, 2);
        image *= 255;
    }
    return image;
}

struct ReductionCase {
    const char* name;
    cv::Size from;
    cv::Size to;
    int type;
    Content content;
    bool three_quarters;  // served by the 4:3 path
};

void PrintTo(const ReductionCase& c, std::ostream* out) { *out << c.name; }

class AreaReduction : public ::testing::TestWithParam<ReductionCase> {};

TEST_P(AreaReduction, GivesTheBytesOfOpenCvsAreaResize) {
    const ReductionCase& c = GetParam();
    const cv::Mat src = image_of(c.from, c.type, c.content);
    EXPECT_EQ(reduces_by_three_quarters(src, c.to), c.three_quarters);
    cv::Mat expected;
    cv::resize(src, expected, c.to, 0.0, 0.0, cv::INTER_AREA);
    const cv::Mat got = reduce_area(src, c.to);
    ASSERT_EQ(got.size(), expected.size());
    ASSERT_EQ(got.type(), expected.type());
    cv::Mat diff;
    cv::absdiff(got, expected, diff);
    double largest = 0.0;
    cv::minMaxLoc(diff.reshape(1), nullptr, &largest);
    EXPECT_EQ(largest, 0.0) << cv::countNonZero(diff.reshape(1)) << " bytes differ";
}

TEST(AreaReductionOfAView, ReadsOnlyTheViewsPixels) {
    // A view inside a larger image (rows with padding): the 4:3 path follows the row stride.
    const cv::Mat whole = image_of({1000, 500}, CV_8UC3, Content::Random);
    const cv::Mat view = whole(cv::Rect(12, 8, 640, 360));
    ASSERT_FALSE(view.isContinuous());
    ASSERT_TRUE(reduces_by_three_quarters(view, {480, 270}));
    cv::Mat expected;
    cv::resize(view, expected, {480, 270}, 0.0, 0.0, cv::INTER_AREA);
    const cv::Mat got = reduce_area(view, {480, 270});
    EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Ratios, AreaReduction,
    ::testing::Values(
        ReductionCase{"CaptureToDisplaySize", {1280, 720}, {960, 540}, CV_8UC3, Content::Random, true},
        ReductionCase{"CaptureExtremes", {1280, 720}, {960, 540}, CV_8UC3, Content::Extremes, true},
        ReductionCase{"SmallestGroup", {4, 4}, {3, 3}, CV_8UC3, Content::Random, true},
        ReductionCase{"TallAndNarrow", {8, 40}, {6, 30}, CV_8UC3, Content::Random, true},
        ReductionCase{"WideAndFlat", {44, 4}, {33, 3}, CV_8UC3, Content::Extremes, true},
        // To OpenCV: not three quarters in both directions, not divisible by four, other types.
        ReductionCase{"Halving", {1920, 1080}, {960, 540}, CV_8UC3, Content::Random, false},
        ReductionCase{"ThreeQuartersOneWayOnly", {1280, 720}, {960, 360}, CV_8UC3, Content::Random, false},
        ReductionCase{"NotAMultipleOfFour", {1282, 722}, {961, 541}, CV_8UC3, Content::Random, false},
        ReductionCase{"Grey", {1280, 720}, {960, 540}, CV_8UC1, Content::Random, false},
        ReductionCase{"ToFlowSize", {960, 540}, {320, 192}, CV_8UC3, Content::Random, false}),
    [](const ::testing::TestParamInfo<ReductionCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qex
