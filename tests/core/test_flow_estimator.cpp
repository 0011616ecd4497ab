// SPDX-License-Identifier: GPL-3.0-or-later
// Every flow backend (the flow network in a real session, OpenCV's DIS, DIS refined by the real
// refinement model) against the one contract
// of FlowEstimator: shapes, zero flow for identical frames, content moved by the fraction t of a
// known shift, and static content (a HUD panel over moving content) left exactly as it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include <opencv2/imgproc.hpp>

#include "core/base_dir.hpp"
#include "core/flow_dis.hpp"
#include "core/flow_estimator.hpp"
#include "core/flow_hybrid.hpp"
#include "core/model_contract.hpp"
#include "core/reference_ops.hpp"
#include "core/session_factory.hpp"
#include "core/static_gate.hpp"
#include "tests/core/core_test_support.hpp"

namespace qex {
namespace {

// Smooth coloured noise with a few hard-edged blocks: texture both backends can match.
cv::Mat textured_world(int w, int h, unsigned seed) {
    cv::Mat coarse(h / 6 + 2, w / 6 + 2, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(coarse, cv::RNG::UNIFORM, 20, 236);
    cv::Mat world;
    cv::resize(coarse, world, cv::Size(w, h), 0, 0, cv::INTER_CUBIC);
    for (int i = 0; i < 40; ++i) {
        const cv::Point p(rng.uniform(0, w), rng.uniform(0, h));
        cv::rectangle(world, p, p + cv::Point(rng.uniform(6, 30), rng.uniform(6, 20)),
                      cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256)), cv::FILLED);
    }
    return world;
}

// A frame-size window of `world` whose content appears moved by (dx, dy) whole pixels.
cv::Mat view(const cv::Mat& world, int dx, int dy) {
    return world(cv::Rect(32 - dx, 32 - dy, FLOW_W, FLOW_H)).clone();
}

// A dark panel with text at the bottom left, drawn identically on every frame.
const cv::Rect HUD_PANEL(8, FLOW_H - 56, 150, 48);
void draw_hud(cv::Mat& frame) {
    cv::rectangle(frame, HUD_PANEL, cv::Scalar(30, 30, 30), cv::FILLED);
    cv::putText(frame, "HP 87  AMMO 24", HUD_PANEL.tl() + cv::Point(6, 30), cv::FONT_HERSHEY_SIMPLEX,
                0.45, cv::Scalar(240, 240, 240), 1, cv::LINE_AA);
}

// Median of one flow plane over the frame's interior (borders see content leave the frame).
float interior_median(const FlowField& flow, int plane) {
    const cv::Mat p(FLOW_H, FLOW_W, CV_32F, const_cast<float*>(flow.data()) + size_t(plane) * FLOW_W * FLOW_H);
    std::vector<float> values;
    for (int y = 32; y < FLOW_H - 32; ++y)
        for (int x = 32; x < FLOW_W - 32; ++x) values.push_back(p.at<float>(y, x));
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// The session of the backend's model file, checked against its contract; none for DIS.
std::shared_ptr<InferenceSession> session_for(FlowBackend backend) {
    const char* file = flow_backend_model_file(backend);
    if (!file) return nullptr;
    return std::make_shared<InferenceSession>(load_model(base_path(file), flow_backend_contract(backend),
                                                         SessionSettings{SessionOptionsKind::Worker, 2, false},
                                                         cpu_only_providers()));
}

class FlowContract : public ::testing::TestWithParam<FlowBackend> {
protected:
    std::unique_ptr<FlowEstimator> make(bool keep_static_still = true) {
        FlowOptions options;
        options.keep_static_still = keep_static_still;
        return make_flow_estimator(GetParam(), session_for(GetParam()), options);
    }
    static FlowEstimate run(FlowEstimator& e, const cv::Mat& lr0, const cv::Mat& lr1, float t) {
        const RgbTensor t0 = reference_preprocess(lr0);
        const RgbTensor t1 = reference_preprocess(lr1);
        return e.estimate({lr0, t0}, {lr1, t1}, t);
    }
};

TEST_P(FlowContract, IdenticalFramesGiveZeroFlowAndAWeightOfTheContractsShape) {
    auto estimator = make();
    EXPECT_EQ(estimator->backend(), GetParam());
    const cv::Mat frame = view(textured_world(FLOW_W + 64, FLOW_H + 64, 5), 0, 0);
    const FlowEstimate e = run(*estimator, frame, frame, 0.5f);
    ASSERT_EQ(e.flow.shape(), (std::vector<int64_t>{1, 4, FLOW_H, FLOW_W}));
    ASSERT_EQ(e.mask.shape(), (std::vector<int64_t>{1, 1, FLOW_H, FLOW_W}));
    EXPECT_TRUE(std::all_of(e.flow.data(), e.flow.data() + e.flow.size(), [](float v) { return v == 0.0f; }));
    EXPECT_TRUE(std::all_of(e.mask.data(), e.mask.data() + e.mask.size(), [](float m) { return m >= 0.0f && m <= 1.0f; }));
    // The generated frame is the frame itself.
    EXPECT_TRUE(test::same_image(reference_warp(frame, frame, e.flow, e.mask, frame.size()), frame));
}

TEST_P(FlowContract, GeneratedFrameMovesContentByTheFractionTOfAKnownShift) {
    auto estimator = make();
    const cv::Mat world = textured_world(FLOW_W + 64, FLOW_H + 64, 11);
    const int dx = 10, dy = 6;
    const cv::Mat lr0 = view(world, 0, 0);
    const cv::Mat lr1 = view(world, dx, dy);
    for (const float t : {0.5f, 0.25f}) {
        const FlowEstimate e = run(*estimator, lr0, lr1, t);
        // The frame at t reads frame 0 t d back and frame 1 (1 - t) d ahead.
        EXPECT_NEAR(interior_median(e.flow, 0), -t * dx, 1.0) << "t=" << t;
        EXPECT_NEAR(interior_median(e.flow, 1), -t * dy, 1.0) << "t=" << t;
        EXPECT_NEAR(interior_median(e.flow, 2), (1 - t) * dx, 1.0) << "t=" << t;
        EXPECT_NEAR(interior_median(e.flow, 3), (1 - t) * dy, 1.0) << "t=" << t;
        const cv::Mat generated = reference_warp(lr0, lr1, e.flow, e.mask, lr0.size());
        cv::Mat blend;
        cv::addWeighted(lr0, 1.0 - t, lr1, t, 0.0, blend);
        const cv::Mat truth = view(world, int(std::lround(t * dx)), int(std::lround(t * dy)));
        const cv::Rect inner(32, 32, FLOW_W - 64, FLOW_H - 64);
        if (t == 0.5f) {  // whole-pixel truth only at the midpoint (5, 3)
            EXPECT_GT(cv::PSNR(generated(inner), truth(inner)), cv::PSNR(blend(inner), truth(inner)) + 3.0);
        }
    }
}

TEST_P(FlowContract, AStaticHudOverMovingContentComesOutUnchanged) {
    auto estimator = make();
    const cv::Mat world = textured_world(FLOW_W + 64, FLOW_H + 64, 23);
    cv::Mat lr0 = view(world, 0, 0);
    cv::Mat lr1 = view(world, 8, 4);
    draw_hud(lr0);
    draw_hud(lr1);
    const FlowEstimate e = run(*estimator, lr0, lr1, 0.5f);
    const cv::Mat generated = reference_warp(lr0, lr1, e.flow, e.mask, lr0.size());
    // Away from the panel's edge (where the moving content next to it may still reach in).
    const cv::Rect inside(HUD_PANEL.x + 4, HUD_PANEL.y + 4, HUD_PANEL.width - 8, HUD_PANEL.height - 8);
    EXPECT_TRUE(test::same_image(generated(inside), lr0(inside)));
}

INSTANTIATE_TEST_SUITE_P(Backends, FlowContract,
                         ::testing::Values(FlowBackend::Model, FlowBackend::Dis, FlowBackend::Hybrid),
                         [](const auto& info) { return std::string(flow_backend_name(info.param)); });

TEST(FlowBackendNames, ParseWhatTheyPrint) {
    for (const FlowBackend b : {FlowBackend::Model, FlowBackend::Dis, FlowBackend::Hybrid})
        EXPECT_EQ(parse_flow_backend(flow_backend_name(b)), b);
    EXPECT_EQ(flow_backend_names().size(), 3u);
    EXPECT_EQ(parse_flow_backend("rife"), std::nullopt);
    EXPECT_EQ(parse_flow_backend(""), std::nullopt);
}

TEST(DisFlowMask, PriorMaskIsTheWeightOneMinusT) {
    DisFlow dis(DisFlowSettings{DisPreset::Ultrafast, DisMask::Prior});
    const cv::Mat world = textured_world(FLOW_W + 64, FLOW_H + 64, 3);
    const cv::Mat lr0 = view(world, 0, 0), lr1 = view(world, 4, 0);
    const Tensor none;
    const auto out = dis.estimate_many({lr0, none}, {lr1, none}, {0.25f, 0.5f});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].mask[0], 0.75f);
    EXPECT_EQ(out[1].mask[FLOW_W * FLOW_H - 1], 0.5f);
}

TEST(DisFlowMask, ConsistencyMaskKeepsThePriorWhereBothFlowsAgree) {
    DisFlow dis(DisFlowSettings{DisPreset::Ultrafast, DisMask::Consistency});
    const cv::Mat world = textured_world(FLOW_W + 64, FLOW_H + 64, 13);
    const cv::Mat lr0 = view(world, 0, 0), lr1 = view(world, 6, 2);
    const Tensor none;
    for (const float t : {0.5f, 0.25f}) {
        const FlowEstimate e = dis.estimate({lr0, none}, {lr1, none}, t);
        const cv::Mat mask(FLOW_H, FLOW_W, CV_32F, const_cast<float*>(e.mask.data()));
        double lo = 0, hi = 0;
        cv::minMaxLoc(mask, &lo, &hi);
        EXPECT_GE(lo, 0.0);
        EXPECT_LE(hi, 1.0);
        // A pure shift: away from the borders (where content enters and leaves) the flows agree.
        const cv::Scalar inner = cv::mean(mask(cv::Rect(40, 40, FLOW_W - 80, FLOW_H - 80)));
        EXPECT_NEAR(inner[0], 1.0 - t, 0.05) << "t=" << t;
    }
}

// DIS's finest level stays no coarser than a quarter of the frame.
TEST(DisFinestScale, NoCoarserThanAQuarterOfTheFrame) {
    struct Case {
        cv::Size frame, flow;
        int scale;
    };
    for (const Case& c : {Case{{960, 540}, {480, 270}, 1}, Case{{960, 540}, {320, 180}, 0},
                          Case{{1280, 720}, {427, 240}, 0}, Case{{1920, 1080}, {480, 270}, 0},
                          Case{{1920, 1080}, {960, 540}, 1}, Case{{640, 360}, {640, 360}, 1},
                          Case{{0, 0}, {0, 0}, -1}})
        EXPECT_EQ(dis_finest_scale_for(c.frame, c.flow), c.scale) << c.frame << " " << c.flow;
}

TEST(DisFlowInput, FramesOfDifferentSizesAreRefused) {
    DisFlow dis;
    const cv::Mat a(FLOW_H, FLOW_W, CV_8UC3, cv::Scalar::all(9)), b(FLOW_H / 2, FLOW_W, CV_8UC3, cv::Scalar::all(9));
    const Tensor none;
    EXPECT_THROW(dis.estimate({a, none}, {b, none}, 0.5f), std::invalid_argument);
}

// The static map: a change holds (2 r + 1)^2 pixels around it in motion; a difference of exactly
// the tolerance is no change.
struct GateCase {
    const char* name;
    int difference;  // added to one pixel's green sample in frame 1
    int tolerance;
    int radius;
    int moving_pixels;
};

class StaticGateMap : public ::testing::TestWithParam<GateCase> {};

TEST_P(StaticGateMap, CountsTheNeighbourhoodOfEachChangeAsMoving) {
    const GateCase& c = GetParam();
    const cv::Mat lr0(40, 60, CV_8UC3, cv::Scalar(100, 100, 100));
    cv::Mat lr1 = lr0.clone();
    lr1.at<cv::Vec3b>(20, 30)[1] = static_cast<uint8_t>(100 + c.difference);
    const cv::Mat still = static_region_map(lr0, lr1, StaticGateSettings{c.tolerance, c.radius});
    EXPECT_EQ(int(still.total()) - cv::countNonZero(still), c.moving_pixels);
}

INSTANTIATE_TEST_SUITE_P(Cases, StaticGateMap,
                         ::testing::Values(GateCase{"Identical", 0, 2, 2, 0}, GateCase{"AtTolerance", 2, 2, 2, 0},
                                           GateCase{"AboveTolerance", 3, 2, 2, 25},
                                           GateCase{"RadiusOne", 3, 2, 1, 9}, GateCase{"NoRadius", 1, 0, 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StaticGate, StillPixelsGetZeroFlowAndTheNearerFramesWholeWeight) {
    cv::Mat lr0(16, 16, CV_8UC3, cv::Scalar(50, 60, 70));
    cv::Mat lr1 = lr0.clone();
    lr1(cv::Rect(0, 0, 4, 4)).setTo(cv::Scalar(200, 200, 200));
    for (const float t : {0.25f, 0.5f}) {
        FlowEstimate e{FlowField({1, 4, 16, 16}, 3.0f), BlendMask({1, 1, 16, 16}, 0.4f)};
        const size_t made_still = keep_static_still(lr0, lr1, t, e, StaticGateSettings{2, 1});
        EXPECT_EQ(made_still, 256u - 25u);  // the 4 x 4 change grown by one pixel
        EXPECT_EQ(e.flow[0], 3.0f);                   // (0, 0): moving
        EXPECT_EQ(e.flow[15 * 16 + 15], 0.0f);        // (15, 15): still, plane 0
        EXPECT_EQ(e.flow[3 * 256 + 15 * 16 + 15], 0.0f);  // plane 3
        EXPECT_EQ(e.mask[0], 0.4f);
        EXPECT_EQ(e.mask[255], t < 0.5f ? 1.0f : 0.0f);
    }
}

TEST(StaticGate, AFlowOfAnotherSizeIsRefused) {
    const cv::Mat lr(16, 16, CV_8UC3, cv::Scalar::all(1));
    FlowEstimate e{FlowField({1, 4, 8, 8}), BlendMask({1, 1, 16, 16})};
    EXPECT_THROW(keep_static_still(lr, lr, 0.5f, e), std::invalid_argument);
}

// At the display size: a still panel beside a region that changed, and a generated frame whose
// warp smeared colour over both. Unchanged pixels (within the tolerance) take the nearer frame's
// value; changed ones keep what the warp made.
TEST(StaticPixels, UnchangedPixelsOfAGeneratedFrameAreTheNearerFramesOwn) {
    cv::Mat frame0(12, 20, CV_8UC3, cv::Scalar(10, 20, 30));
    cv::Mat frame1 = frame0.clone();
    frame1(cv::Rect(10, 0, 10, 12)).setTo(cv::Scalar(200, 150, 100));  // the right half changed
    frame1(cv::Rect(0, 0, 2, 12)).setTo(cv::Scalar(12, 20, 30));       // within the tolerance of 2
    frame1(cv::Rect(2, 0, 1, 12)).setTo(cv::Scalar(10, 23, 30));       // one channel just above it
    for (const float t : {0.25f, 0.5f}) {
        cv::Mat generated(12, 20, CV_8UC3, cv::Scalar(99, 99, 99));
        keep_unchanged_pixels(frame0, frame1, t, generated);
        const cv::Mat& nearer = t < 0.5f ? frame0 : frame1;
        EXPECT_EQ(generated.at<cv::Vec3b>(5, 0), nearer.at<cv::Vec3b>(5, 0)) << t;  // within tolerance
        EXPECT_EQ(generated.at<cv::Vec3b>(5, 6), frame0.at<cv::Vec3b>(5, 6)) << t;  // identical
        EXPECT_EQ(generated.at<cv::Vec3b>(5, 2), cv::Vec3b(99, 99, 99)) << t;       // above it
        EXPECT_EQ(generated.at<cv::Vec3b>(5, 15), cv::Vec3b(99, 99, 99)) << t;      // changed
        cv::Mat set;
        cv::inRange(generated, cv::Scalar::all(99), cv::Scalar::all(99), set);
        EXPECT_EQ(cv::countNonZero(set), 12 * 11) << t;  // columns 2 and 10-19 untouched
    }
    cv::Mat small(6, 20, CV_8UC3);
    EXPECT_THROW(keep_unchanged_pixels(frame0, frame1, 0.5f, small), std::invalid_argument);
}

TEST(FlowBackendModels, OnlyTheBackendsWithAModelNameOneAndItsContract) {
    EXPECT_STREQ(flow_backend_model_file(FlowBackend::Model), RIFE_FLOW_ONNX);
    EXPECT_STREQ(flow_backend_model_file(FlowBackend::Hybrid), FLOW_REFINE_ONNX);
    EXPECT_EQ(flow_backend_model_file(FlowBackend::Dis), nullptr);
    EXPECT_EQ(flow_backend_contract(FlowBackend::Hybrid).inputs.size(), 4u);
    EXPECT_EQ(flow_backend_contract(FlowBackend::Model).inputs.size(), 3u);
    EXPECT_THROW(make_flow_estimator(FlowBackend::Hybrid, nullptr), std::invalid_argument);
}

// The hybrid's warp reads each pixel at its own position plus the flow: a whole-pixel flow moves
// the content by exactly that much (interior), in the direction the contract says.
TEST(HybridWarp, WholePixelFlowsMoveContentByThemInBothPlanePairs) {
    const cv::Mat world = textured_world(FLOW_W + 64, FLOW_H + 64, 31);
    const cv::Mat frame = view(world, 0, 0);
    const cv::Rect inner(32, 32, FLOW_W - 64, FLOW_H - 64);
    struct Case { int plane; float fx, fy; };
    for (const Case c : {Case{0, 5.0f, 0.0f}, Case{0, -3.0f, 7.0f}, Case{2, 0.0f, -4.0f}, Case{2, 12.0f, 2.0f}}) {
        FlowField flow({1, 4, FLOW_H, FLOW_W});
        std::fill(flow.data() + size_t(c.plane) * FLOW_W * FLOW_H, flow.data() + size_t(c.plane + 1) * FLOW_W * FLOW_H, c.fx);
        std::fill(flow.data() + size_t(c.plane + 1) * FLOW_W * FLOW_H, flow.data() + size_t(c.plane + 2) * FLOW_W * FLOW_H, c.fy);
        const cv::Mat warped = warp_by_flow(frame, flow, c.plane);
        // Reading at (x + fx, y + fy) shows what the view moved by (-fx, -fy) shows.
        const cv::Mat truth = view(world, -int(c.fx), -int(c.fy));
        EXPECT_TRUE(test::same_image(warped(inner), truth(inner))) << "plane " << c.plane << " flow " << c.fx << "," << c.fy;
    }
    EXPECT_THROW(warp_by_flow(frame, FlowField({1, 4, FLOW_H / 2, FLOW_W}), 0), std::invalid_argument);
    EXPECT_THROW(warp_by_flow(frame, FlowField({1, 4, FLOW_H, FLOW_W}), 3), std::invalid_argument);
}

}  // namespace
}  // namespace qex
