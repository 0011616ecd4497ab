// SPDX-License-Identifier: GPL-3.0-or-later
// The sizes of the frame path at the game's own size: the flow's size chosen from the frame's,
// when a frame is upscaled for the area the window covers, and how an upscale is fitted to it.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "pipeline/frame_path.hpp"

namespace qex {
namespace {

TEST(FramePath, NamesAndLabels) {
    EXPECT_EQ(DEFAULT_FRAME_PATH, FramePath::Game);
    for (const FramePath p : {FramePath::Game, FramePath::Fixed}) EXPECT_EQ(parse_frame_path(frame_path_name(p)), p);
    EXPECT_EQ(frame_path_names(), (std::vector<std::string>{"game", "fixed"}));
    EXPECT_FALSE(parse_frame_path("Game").has_value());
    EXPECT_FALSE(parse_frame_path("").has_value());
    EXPECT_STREQ(frame_path_label(FramePath::Game), "game size");
    EXPECT_STREQ(frame_path_label(FramePath::Fixed), "fixed 960x540");
    for (const UpscalerChoice c : {UpscalerChoice::Auto, UpscalerChoice::Full, UpscalerChoice::Lite})
        EXPECT_EQ(parse_upscaler_choice(upscaler_choice_name(c)), c);
    EXPECT_FALSE(parse_upscaler_choice("Lite").has_value());
    EXPECT_STREQ(upscaler_label("lite"), "lite network (CPU)");
    EXPECT_STREQ(upscaler_label(""), "none");
}

struct FlowSizeCase {
    cv::Size frame;
    FlowBackend backend;
    cv::Size flow;
};

TEST(FramePath, FlowSizeIsAShareOfTheFrameOfAtMost270Rows) {
    const FlowSizeCase cases[] = {
        {{960, 540}, FlowBackend::Dis, {480, 270}},    // 1/2
        {{1280, 720}, FlowBackend::Dis, {427, 240}},   // 1/3, rounded
        {{1920, 1080}, FlowBackend::Dis, {480, 270}},  // 1/4
        {{2560, 1440}, FlowBackend::Dis, {427, 240}},  // 1/6
        {{1366, 768}, FlowBackend::Dis, {455, 256}},   // 1/3, rounded
        {{800, 600}, FlowBackend::Dis, {267, 200}},    // 1/3
        {{640, 360}, FlowBackend::Dis, {320, 180}},    // 1/2
        {{64, 64}, FlowBackend::Dis, {32, 32}},
        {{40, 30}, FlowBackend::Dis, {40, 30}},        // too small to reduce
        // The backends with a model of a fixed size run at its size.
        {{1920, 1080}, FlowBackend::Model, {FLOW_W, FLOW_H}},
        {{960, 540}, FlowBackend::Hybrid, {FLOW_W, FLOW_H}},
    };
    for (const FlowSizeCase& c : cases) EXPECT_EQ(flow_size_for(c.frame, c.backend), c.flow) << c.frame;
}

// The finest DIS level of the game path: dis_finest_scale_for's (level 1 at half the frame,
// level 0 at a third or a quarter), with DIS's patches wider apart above 1280 x 720 (where the
// preset's would double the flow's cost); DIS's own on the fixed path and for the backends that
// have no DIS level to choose.
TEST(FramePath, FinestDisLevelAndPatchSpacingAreChosenOnTheGamePathOnly) {
    struct Case {
        FramePath path;
        cv::Size frame;
        FlowBackend backend;
        int level;
        int stride;
    };
    const Case cases[] = {
        {FramePath::Game, {960, 540}, FlowBackend::Dis, 1, -1},    // flow at 1/2
        {FramePath::Game, {640, 360}, FlowBackend::Dis, 1, -1},    // 1/2
        {FramePath::Game, {1280, 720}, FlowBackend::Dis, 0, -1},   // 1/3
        {FramePath::Game, {800, 600}, FlowBackend::Dis, 0, -1},    // 1/3
        {FramePath::Game, {1366, 768}, FlowBackend::Dis, 0, GAME_WIDE_PATCH_STRIDE},   // 1/3, above 1280 x 720's pixels
        {FramePath::Game, {1920, 1080}, FlowBackend::Dis, 0, GAME_WIDE_PATCH_STRIDE},  // 1/4
        {FramePath::Game, {1280, 720}, FlowBackend::Hybrid, -1, -1},
        {FramePath::Game, {1920, 1080}, FlowBackend::Model, -1, -1},
        {FramePath::Fixed, {1280, 720}, FlowBackend::Dis, -1, -1},
        {FramePath::Fixed, {1920, 1080}, FlowBackend::Dis, -1, -1},
        {FramePath::Game, {0, 0}, FlowBackend::Dis, -1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dis_finest_scale_on(c.path, c.frame, c.backend), c.level)
            << frame_path_name(c.path) << " " << c.frame << " " << flow_backend_name(c.backend);
        EXPECT_EQ(dis_patch_stride_on(c.path, c.frame, c.backend), c.stride)
            << frame_path_name(c.path) << " " << c.frame << " " << flow_backend_name(c.backend);
    }
}

TEST(FramePath, AFrameIsUpscaledOnlyForALargerArea) {
    EXPECT_FALSE(upscale_needed({1280, 720}, {1280, 720}));
    EXPECT_FALSE(upscale_needed({1280, 720}, {}));           // no window yet
    EXPECT_FALSE(upscale_needed({1920, 1080}, {1280, 720}));  // shown as it is; the window fits it
    EXPECT_TRUE(upscale_needed({960, 540}, {1920, 1080}));
    EXPECT_TRUE(upscale_needed({1280, 720}, {1280, 800}));
    EXPECT_EQ(shown_size({960, 540}, {1920, 1080}), cv::Size(1920, 1080));
    EXPECT_EQ(shown_size({1280, 720}, {1280, 720}), cv::Size(1280, 720));
    EXPECT_EQ(shown_size({1920, 1080}, {1280, 720}), cv::Size(1920, 1080));
}

TEST(FramePath, AnUpscaleIsFittedToTheCoveredArea) {
    cv::Mat up(1080, 1920, CV_8UC3);
    cv::randu(up, 0, 256);
    // Exactly twice: the very image, no resize.
    const cv::Mat same = fit_to_cover(up, {1920, 1080});
    EXPECT_EQ(same.data, up.data);
    for (const cv::Size covered : {cv::Size(1600, 900), cv::Size(2560, 1440), cv::Size(1920, 1200)}) {
        const cv::Mat fitted = fit_to_cover(up, covered);
        EXPECT_EQ(fitted.size(), covered);
        cv::Mat expected;
        const bool shrinks = covered.width <= 1920 && covered.height <= 1080;
        cv::resize(up, expected, covered, 0, 0, shrinks ? cv::INTER_AREA : cv::INTER_CUBIC);
        EXPECT_EQ(cv::norm(fitted, expected, cv::NORM_INF), 0.0) << covered;
    }
}

}  // namespace
}  // namespace qex
