// SPDX-License-Identifier: GPL-3.0-or-later
// The generated frame at the frames' own size on rendered cases with a known middle frame: a thin
// bar moving at a steady speed must come out where it is at time 1/2 (not as two half-bright
// copies where it was in the two frames), and a translucent HUD panel over a scrolling map must
// come out at least as well as blending the two frames there, the scrolling map as sharp as
// its shared motion makes it, and opaque icons must not be dragged into the narrow gaps between
// them by the motion behind. Flow at a half and a third of the
// frames' size, as the program estimates it, through the reference path and the native library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>

#include "bench/synthetic_scenes.hpp"
#include "core/flow_estimator.hpp"
#include "core/turbo_core.hpp"
#include "pipeline/frame_generation.hpp"

namespace qex {
namespace {

struct SynthesisCase {
    const char* name;
    int divisor;        // flow size: the frames' size divided by this
    bool native;        // through the native library (else the reference path)
};

class FrameSynthesis : public ::testing::TestWithParam<SynthesisCase> {
protected:
    void SetUp() override {
        if (GetParam().native) core.emplace(std::nullopt, lines);
        else core.emplace(std::string("/nonexistent/libnone.so"), lines);
#ifdef QEX_HAVE_NATIVE
        if (GetParam().native) {
            ASSERT_TRUE(core->available());
        }
#else
        if (GetParam().native) GTEST_SKIP() << "built without the native library";
#endif
        core->init_context(960, 540);
    }
    void TearDown() override {
        if (core) core->cleanup();
    }

    cv::Mat generate(const scenes::SceneTriplet& s) {
        const cv::Size flow_size(s.f0.cols / GetParam().divisor, s.f0.rows / GetParam().divisor);
        FlowOptions options;
        options.dis_finest_scale = dis_finest_scale_for(s.f0.size(), flow_size);
        auto estimator = make_flow_estimator(FlowBackend::Dis, nullptr, options);
        const FlowInput in0 = flow_input_of(s.f0, *core, *estimator, flow_size);
        const FlowInput in2 = flow_input_of(s.f2, *core, *estimator, flow_size);
        const FlowEstimate e = estimator->estimate(in0.frame(), in2.frame(), 0.5f);
        return synthesize_frame(*core, s.f0, s.f2, e.flow, e.mask, 0.5f);
    }

    std::ostringstream lines;
    std::optional<TurboCore> core;
};

double psnr_in(const cv::Mat& a, const cv::Mat& b, const cv::Mat& region) {
    cv::Mat d;
    cv::absdiff(a, b, d);
    d.convertTo(d, CV_32F);
    d = d.mul(d);
    const cv::Scalar m = cv::mean(d, region);
    return 10.0 * std::log10(255.0 * 255.0 / ((m[0] + m[1] + m[2]) / 3.0 + 1e-9));
}

TEST_P(FrameSynthesis, AThinBarAtASteadySpeedIsNotGhosted) {
    // 8 to 28 pixels between the two frames (4 to 14 per game frame), at twelve places over
    // seven backgrounds: what DIS follows of a bar one and a half pixels wide at the flow's size.
    for (const int i : {0, 1, 2, 3, 4, 5, 9, 10, 11, 12, 13, 14}) {
        const scenes::SceneTriplet s = scenes::thin_bar(i);
        EXPECT_FALSE(scenes::bar_ghosted(s, generate(s))) << "case " << i;
    }
}

TEST_P(FrameSynthesis, TranslucentHudPanelsAreAtLeastAsGoodAsBlending) {
    for (const int i : {0, 1, 2}) {
        const scenes::SceneTriplet s = scenes::translucent_hud(i);
        cv::Mat blend;
        cv::addWeighted(s.f0, 0.5, s.f2, 0.5, 0.0, blend);
        const double generated_db = psnr_in(generate(s), s.f1, s.region);
        EXPECT_GE(generated_db, psnr_in(blend, s.f1, s.region)) << "case " << i;
    }
}

TEST_P(FrameSynthesis, AScrollingViewMovesAsOne) {
    // The map behind the translucent panel scrolls by 2 to 6 pixels per game frame: where DIS's
    // patches are unsure of it, the motion the whole view shares keeps the map sharp. Following
    // each patch's own estimate came out at 38.7 dB on average with the flow at a half and 37.8
    // at a third (now 41.7 and 38.9).
    double sum = 0.0;
    for (const int i : {0, 1, 2}) {
        const scenes::SceneTriplet s = scenes::translucent_hud(i);
        sum += psnr_in(generate(s), s.f1, cv::Mat(s.f0.size(), CV_8UC1, cv::Scalar(255)));
    }
    EXPECT_GT(sum / 3.0, GetParam().divisor == 2 ? 40.0 : 38.4);
}

TEST_P(FrameSynthesis, StillIconsAreNotDraggedIntoTheGapsBetweenThem) {
    // A map scrolling down by 14 pixels between the frames behind a column of opaque icon boxes
    // with 4-pixel gaps, and the map's own motion as the flow everywhere (as DIS gives it at a
    // gap too narrow to follow). In a gap both warped samples fall inside the boxes above and
    // below; what the gap shows halfway is in neither frame, so it must come out as blending
    // shows it, not as the boxes' panel. Everywhere else the flow is right and the warp stays.
    const cv::Size size(960, 540);
    constexpr int SHIFT = 14, BOX = 40, GAP = 4;
    const cv::Mat map = scenes::texture(cv::Size(size.width, size.height + 2 * SHIFT), 7);
    cv::Mat frames[3];
    cv::Mat gaps = cv::Mat::zeros(size, CV_8UC1), column = cv::Mat::zeros(size, CV_8UC1);
    for (int k = 0; k < 3; ++k) {
        frames[k] = map(cv::Rect(0, SHIFT - k * SHIFT / 2, size.width, size.height)).clone();
        for (int y = 30; y + BOX < size.height - 30; y += BOX + GAP) {
            const cv::Rect box(20, y, 60, BOX);
            cv::rectangle(frames[k], box, cv::Scalar(60, 60, 60), cv::FILLED);
            cv::rectangle(frames[k], box, cv::Scalar(210, 210, 210), 1);
            cv::circle(frames[k], box.tl() + cv::Point(30, 20), 9, cv::Scalar(40, 190, 240), cv::FILLED);
            if (k == 0) {
                cv::rectangle(gaps, cv::Rect(24, y + BOX, 52, GAP), cv::Scalar(255), cv::FILLED);
                cv::rectangle(column, cv::Rect(10, y - 10, 80, BOX + GAP + 20), cv::Scalar(255), cv::FILLED);
            }
        }
    }
    const cv::Size flow_size(size.width / GetParam().divisor, size.height / GetParam().divisor);
    const float step = float(SHIFT) / 2.0f * float(flow_size.height) / float(size.height);
    FlowField flow({1, 4, flow_size.height, flow_size.width});
    BlendMask mask({1, 1, flow_size.height, flow_size.width});
    const size_t n = size_t(flow_size.area());
    std::fill(flow.data(), flow.data() + 4 * n, 0.0f);
    std::fill(flow.data() + n, flow.data() + 2 * n, -step);     // frame 0 read above
    std::fill(flow.data() + 3 * n, flow.data() + 4 * n, step);  // frame 1 read below
    std::fill(mask.data(), mask.data() + n, 0.5f);
    const cv::Mat generated = synthesize_frame(*core, frames[0], frames[2], flow, mask, 0.5f);
    cv::Mat blend;
    cv::addWeighted(frames[0], 0.5, frames[2], 0.5, 0.0, blend);
    // Within a quarter of a decibel of blending (a few gap pixels where the panel happens to be
    // like the map keep the warp); the panel dragged in comes out some 13 dB below.
    EXPECT_GE(psnr_in(generated, frames[1], gaps), psnr_in(blend, frames[1], gaps) - 0.25);
    EXPECT_GT(psnr_in(generated, frames[1], ~column), 35.0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FrameSynthesis,
                         ::testing::Values(SynthesisCase{"HalfReference", 2, false}, SynthesisCase{"HalfNative", 2, true},
                                           SynthesisCase{"ThirdNative", 3, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qex
