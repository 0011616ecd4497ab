// SPDX-License-Identifier: GPL-3.0-or-later
// What the display shows: the display size rule, the HUD's texts, colours and place, and the
// comparison panel's quadrants.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "core/frame_types.hpp"
#include "pipeline/compare_panel.hpp"
#include "pipeline/hud.hpp"
#include "pipeline/overlay_window.hpp"

namespace qex {
namespace {

// Compares the display helpers with fixed expected values and with pictures computed on the spot.
// The size rule runs over a table of SizeCase pairs, each an output size and the display size it
// must give. The HUD tests start from the shared figures() record and change their own copy of it,
// checking text, status colour and then drawn pixels. The pixel tests draw on synthetic images and
// look for exact colours through rows_with and share_of, or compare whole regions with a maximum
// difference of zero. Each test builds its own data, so the order in which they run does not
// matter.
struct SizeCase {
    cv::Size output;
    cv::Size display;
};

class DisplaySize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(DisplaySize, AtMost720RowsWithTheWidthTruncated) {
    const SizeCase c = GetParam();
    EXPECT_EQ(OverlayWindow::display_size(c.output.width, c.output.height), c.display);
}

// Above 720 rows the width becomes width * 720 / height, cut to a whole number: 1366 * 720 / 768
// is 1280.6 and gives 1280. The limit applies to rows alone, so 3440 x 1440 keeps a width of 1720.
// An output of 720 rows or fewer, such as 800 x 600, keeps its size and is not enlarged.
INSTANTIATE_TEST_SUITE_P(Overlay, DisplaySize,
                         ::testing::Values(SizeCase{{1920, 1080}, {1280, 720}}, SizeCase{{2560, 1440}, {1280, 720}},
                                           SizeCase{{3840, 2160}, {1280, 720}}, SizeCase{{3440, 1440}, {1720, 720}},
                                           SizeCase{{1366, 768}, {1280, 720}}, SizeCase{{1280, 1024}, {900, 720}},
                                           SizeCase{{1280, 720}, {1280, 720}}, SizeCase{{800, 600}, {800, 600}}));

// The values sit on or near rounding borders, so the expected texts pin the rounding down. Halves
// go to the even neighbour: 59.5 prints as 60, but 58.5 as 58, 12.5 as 12 and 96.5 as 96. The
// others go to the nearest whole number, as 7.51 to 8 and 30.49 to 30.
RunFigures figures() {
    RunFigures f;
    f.simulate_mode = true;
    f.native_available = true;
    f.shown_fps = 59.5;  // ties go to the even neighbour
    f.game_fps = 30.49;
    f.upscale_ms = 12.5;
    f.flow_ms = 7.51;
    f.warp_ms = 1.2;
    f.hit_rate = 96.5;
    f.distinct_fps = 58.5;
    f.multiplier = 3;
    f.cache_rate = 99.5;
    f.latency_ms = 52.4;
    f.latency_p90_ms = 61.6;
    return f;
}

TEST(Hud, LinesForRealGeneratedAndPausedFrames) {
    RunFigures f = figures();
    EXPECT_EQ(hud_line1(f, false), "QEX v4 [SIM] [TURBO] | 60fps (30 game) | 58 distinct x3");
    EXPECT_EQ(hud_line1(f, true), "QEX v4 [SIM] [TURBO] [GEN] | 60fps (30 game) | 58 distinct x3");
    EXPECT_EQ(hud_line2(f), "espcn 12ms | rife 8ms | warp 1ms | hit 96% | cache 100% | latency 52/62ms");
    // Carries the same figures as the two HUD lines on a single line, without the name and the
    // mode tags.
    EXPECT_EQ(live_stats_text(f),
              "60fps (30 game) | 58 distinct x3 | espcn 12ms rife 8ms warp 1ms | hit 96% | cache 100% | latency 52/62ms");
    f.simulate_mode = false;
    f.native_available = false;
    EXPECT_EQ(hud_line1(f, false), "QEX v4 [REAL] [REF] | 60fps (30 game) | 58 distinct x3");
    // The game path names the network that doubles frames, where one does.
    f.game_size = true;
    EXPECT_EQ(hud_line1(f, false), "QEX v4 [GAME SIZE] [REF] | 60fps (30 game) | 58 distinct x3");
    // The network's name appears once upscaler is set; with it empty, as in the check above, the
    // tag is plain GAME SIZE without x2.
    for (const char* net : {"full", "lite", "bicubic"}) {
        f.upscaler = net;
        EXPECT_EQ(hud_line1(f, false), std::string("QEX v4 [GAME SIZE x2 ") + net + "] [REF] | 60fps (30 game) | 58 distinct x3");
    }
    // Both fields go back to their earlier state, so the paused checks below differ from the first
    // ones by the generating flag and the two mode flags.
    f.game_size = false;
    f.upscaler.clear();
    // Paused: real frames only, whatever the multiplier set.
    f.generating = false;
    // Pausing overrides the frame's own kind: passing true adds no GEN tag, the mode tags
    // disappear, and the multiplier prints as x1 although the record still holds 3.
    EXPECT_EQ(hud_line1(f, true), "QEX OFF | 60fps (30 game) | 58 distinct x1");
    EXPECT_EQ(hud_line1(f, false), "QEX OFF | 60fps (30 game) | 58 distinct x1");
    EXPECT_EQ(live_stats_text(f),
              "60fps (30 game) | 58 distinct x1 | espcn 12ms rife 8ms warp 1ms | hit 96% | cache 100% | latency 52/62ms");
}

// Pins the defaults of RunFigures as well as the texts: simulate mode on, no native path,
// multiplier 2 and a hit rate of 100 all come from the untouched record.
TEST(Hud, FirstFrameFigures) {
    RunFigures f;  // nothing measured yet: rate 0, game 30 (the pacer's start), hit rate 100
    f.game_fps = 30.0;
    EXPECT_EQ(hud_line1(f, false), "QEX v4 [SIM] [REF] | 0fps (30 game) | 0 distinct x2");
    EXPECT_EQ(hud_line2(f), "espcn 0ms | rife 0ms | warp 0ms | hit 100% | cache 0% | latency 0/0ms");
}

// Colours are in OpenCV's blue, green, red order: green for a real frame, yellow for a generated
// one, red when paused. The paused colour wins whichever kind of frame is passed.
TEST(Hud, StatusColours) {
    RunFigures f = figures();
    EXPECT_EQ(hud_status_colour(f, false), cv::Scalar(0, 220, 0));
    EXPECT_EQ(hud_status_colour(f, true), cv::Scalar(0, 220, 220));
    f.generating = false;
    EXPECT_EQ(hud_status_colour(f, true), cv::Scalar(0, 0, 200));
    EXPECT_EQ(hud_status_colour(f, false), cv::Scalar(0, 0, 200));
}

// Rows of `image` that hold a pixel of exactly `colour`.
std::pair<int, int> rows_with(const cv::Mat& image, cv::Vec3b colour) {
    // Both ends stay at -1 when no pixel matches. Blended edge pixels do not count, because the
    // comparison is exact.
    int first = -1;
    int last = -1;
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x)
            if (image.at<cv::Vec3b>(y, x) == colour) {
                // The first matching row is kept while the last is overwritten by each later one.
                // One hit settles a row, so the scan then moves on to the next.
                if (first < 0) first = y;
                last = y;
                break;
            }
    return {first, last};
}

TEST(Hud, DrawsTwoShadowedLinesInTheTopLeftCornerOnly) {
    // Differs from the status, grey and black colours searched for below, so a match can come only
    // from the drawing.
    const cv::Vec3b background(90, 60, 30);
    cv::Mat frame(540, 960, CV_8UC3, cv::Scalar(background[0], background[1], background[2]));
    draw_hud(frame, figures(), true);

    const auto [status_top, status_bottom] = rows_with(frame, cv::Vec3b(0, 220, 220));
    const auto [grey_top, grey_bottom] = rows_with(frame, cv::Vec3b(200, 200, 200));
    const auto [black_top, black_bottom] = rows_with(frame, cv::Vec3b(0, 0, 0));
    // Line 1 sits on the baseline at row 25, line 2 at row 47; shadows are one pixel lower
    // right and thicker.
    EXPECT_GE(status_top, 12);
    EXPECT_LE(status_bottom, 30);
    EXPECT_GE(grey_top, 36);
    EXPECT_LE(grey_bottom, 51);
    // The thicker shadow reaches above the status text in spite of its shift downwards, and below
    // the grey text. If no black were drawn, both ends would be -1 and the second check would
    // fail.
    EXPECT_LT(black_top, status_top);
    EXPECT_GT(black_bottom, grey_bottom);
    // Nothing outside the corner the two lines occupy.
    cv::Mat difference;
    // The absolute difference catches pixels that became darker as well as lighter. It is then
    // viewed as one channel, since countNonZero does not accept three.
    cv::absdiff(frame(cv::Rect(0, 60, frame.cols, frame.rows - 60)),
                cv::Scalar(background[0], background[1], background[2]), difference);
    EXPECT_EQ(cv::countNonZero(difference.reshape(1)), 0);
    EXPECT_EQ(frame.at<cv::Vec3b>(5, 500), background);
}

// The seed shifts the first channel alone, which is enough to tell pictures of the same size
// apart. Values wrap at 256: x = 250 with seed 77 gives 327, stored as 71.
cv::Mat gradient(cv::Size size, int seed) {
    cv::Mat image(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x)
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(uint8_t((x + seed) & 255), uint8_t((y * 2) & 255), uint8_t((x + y) & 255));
    return image;
}

// Fraction of pixels of `region` of exactly `colour`.
double share_of(const cv::Mat& region, cv::Scalar colour) {
    // Equal lower and upper bounds make inRange an exact match. The region must not be empty,
    // because its pixel count is the divisor.
    cv::Mat hits;
    cv::inRange(region, colour, colour, hits);
    return double(cv::countNonZero(hits)) / double(region.total());
}

// Labels at the bottom left of each quadrant, clear of the HUD at the panel's top left.
const cv::Rect LABEL(0, 500, 200, 40);
// Stops at row 495, above the label strip that begins at row 500, so label pixels cannot disturb
// the exact comparisons.
const cv::Rect BODY(0, 0, 960, 495);

// Column comes before row, so (1, 0) is the top right. The result is a view into the panel's
// pixels, not a copy.
cv::Mat quadrant(const cv::Mat& panel, int column, int row) {
    return panel(cv::Rect(column * UPSCALE_OUT_W, row * UPSCALE_OUT_H, UPSCALE_OUT_W, UPSCALE_OUT_H));
}

TEST(ComparePanel, SimulateModeQuadrantsLabelsAndWaiting) {
    const cv::Mat raw = gradient({1280, 720}, 0);
    const cv::Mat upscaled = gradient({960, 540}, 77);
    // Needs clone, because copying a cv::Mat shares its pixels, and the later check for an
    // untouched input would then compare the image with itself.
    const cv::Mat raw_before = raw.clone();
    const cv::Mat panel = build_compare_panel(raw, upscaled, nullptr, true);
    // Asserted rather than expected: with a smaller panel the quadrant rectangles below would fall
    // outside the image and OpenCV would throw.
    ASSERT_EQ(panel.size(), cv::Size(TARGET_W, TARGET_H));
    ASSERT_EQ(panel.type(), CV_8UC3);
    EXPECT_EQ(cv::norm(raw, raw_before, cv::NORM_INF), 0.0);

    cv::Mat reduced;
    cv::resize(raw, reduced, cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H), 0, 0, cv::INTER_AREA);
    // The raw source is already 960 x 540: both left quadrants are exact copies of it.
    EXPECT_EQ(cv::norm(quadrant(panel, 0, 0)(BODY), reduced(BODY), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(quadrant(panel, 0, 1)(BODY), reduced(BODY), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(quadrant(panel, 1, 0)(BODY), upscaled(BODY), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::countNonZero(quadrant(panel, 1, 1)(BODY).reshape(1)), 0) << "waiting quadrant is black";

    // The label strip has 200 * 40 = 8000 pixels, so a share above 0.02 means more than 160 pixels
    // of the label's exact colour.
    EXPECT_GT(share_of(quadrant(panel, 0, 0)(LABEL), cv::Scalar(0, 0, 255)), 0.02);
    EXPECT_GT(share_of(quadrant(panel, 1, 0)(LABEL), cv::Scalar(0, 255, 0)), 0.02);
    EXPECT_GT(share_of(quadrant(panel, 0, 1)(LABEL), cv::Scalar(255, 200, 0)), 0.02);
    EXPECT_GT(share_of(quadrant(panel, 1, 1)(LABEL), cv::Scalar(100, 100, 100)), 0.02);
}

TEST(ComparePanel, RealModeReducesTheRawFrameBilinearlyAndBicubically) {
    const cv::Mat raw = gradient({1920, 1080}, 5);
    const cv::Mat upscaled = gradient({960, 540}, 9);
    const cv::Mat interp = gradient({960, 540}, 200);
    const cv::Mat panel = build_compare_panel(raw, upscaled, &interp, false);

    cv::Mat linear;
    cv::Mat cubic;
    cv::resize(raw, linear, cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H), 0, 0, cv::INTER_LINEAR);
    cv::resize(raw, cubic, cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H), 0, 0, cv::INTER_CUBIC);
    EXPECT_EQ(cv::norm(quadrant(panel, 0, 0)(BODY), linear(BODY), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(quadrant(panel, 0, 1)(BODY), cubic(BODY), cv::NORM_INF), 0.0);
    // Guards the two checks above: if both reductions gave the same pixels, a panel with the
    // methods swapped would pass as well.
    EXPECT_GT(cv::norm(linear, cubic, cv::NORM_INF), 0.0) << "the two reductions must differ";
    EXPECT_EQ(cv::norm(quadrant(panel, 1, 1)(BODY), interp(BODY), cv::NORM_INF), 0.0);
    // With an interpolated frame supplied, the label of the last quadrant is yellow instead of the
    // waiting grey.
    EXPECT_GT(share_of(quadrant(panel, 1, 1)(LABEL), cv::Scalar(0, 220, 220)), 0.02);
}

}  // namespace
}  // namespace qex
