// SPDX-License-Identifier: GPL-3.0-or-later
// The generated frame at the frames' own size on rendered cases with a known middle frame: a thin
// bar moving at a steady speed must come out where it is at time 1/2 (not as two half-bright
// copies where it was in the two frames), and a translucent HUD panel over a scrolling map must
// come out at least as well as blending the two frames there. Flow at a half and a third of the
// frames' size, as the program estimates it, through the reference path and the native library.
#include <gtest/gtest.h>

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

INSTANTIATE_TEST_SUITE_P(Sizes, FrameSynthesis,
                         ::testing::Values(SynthesisCase{"HalfReference", 2, false}, SynthesisCase{"HalfNative", 2, true},
                                           SynthesisCase{"ThirdNative", 3, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qex
