// SPDX-License-Identifier: GPL-3.0-or-later
// The shipped model files against their contract, in real ONNX Runtime sessions: names,
// shapes, finite outputs, a blend mask in [0, 1], zero flow for identical frames, and a generated
// frame (made by the program's own warp and blend) that moves content by the fraction t of a
// known shift. The hybrid flow's refinement gets the same checks with its initial flows.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <cmath>
#include <set>

#include <opencv2/imgproc.hpp>

#include "core/base_dir.hpp"
#include "core/flow_hybrid.hpp"
#include "core/model_contract.hpp"
#include "core/reference_ops.hpp"
#include "core/session_factory.hpp"
#include "core/turbo_core.hpp"
#include "core/upscaler.hpp"

namespace qex {
namespace {

SessionSettings settings() { return SessionSettings{SessionOptionsKind::Worker, 2, false}; }

// A textured scene with flat-shaded shapes and edges, larger than any crop taken from it.
cv::Mat scene(int w, int h, uint64_t seed) {
    cv::RNG rng(seed);
    cv::Mat img(h, w, CV_8UC3);
    cv::Mat noise(h / 8 + 1, w / 8 + 1, CV_8UC3);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::resize(noise, img, img.size(), 0, 0, cv::INTER_CUBIC);
    for (int i = 0; i < 60; ++i) {
        const cv::Point c(rng.uniform(0, w), rng.uniform(0, h));
        const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
        const int r = rng.uniform(4, std::max(5, w / 12));
        if (i % 2 == 0)
            cv::rectangle(img, c, c + cv::Point(r, r / 2 + 2), colour, cv::FILLED, cv::LINE_AA);
        else
            cv::circle(img, c, r, colour, cv::FILLED, cv::LINE_AA);
    }
    cv::putText(img, "SCORE 12345", cv::Point(w / 10, h / 3), cv::FONT_HERSHEY_SIMPLEX, 1.0,
                cv::Scalar(255, 255, 255), 2, cv::LINE_AA);
    return img;
}

// Flow-size crops of one scene whose content has moved by whole pixels: crop(fx, fy) shows the
// content of crop(0, 0) moved by (+fx, +fy).
struct MovingCrop {
    cv::Mat world;
    cv::Point origin{40, 36};
    explicit MovingCrop(uint64_t seed) : world(scene(FLOW_W + 64, FLOW_H + 64, seed)) {}
    cv::Mat operator()(double fx, double fy) const {
        const cv::Rect r(origin.x - static_cast<int>(fx), origin.y - static_cast<int>(fy), FLOW_W, FLOW_H);
        return world(r).clone();
    }
};

bool all_finite(const Tensor& t) {
    return std::all_of(t.data(), t.data() + t.size(), [](float v) { return std::isfinite(v); });
}

double psnr(const cv::Mat& a, const cv::Mat& b) { return cv::PSNR(a, b); }

// Shift (x, y) of `moved` relative to `ref`, by phase correlation over the frame's interior.
cv::Point2d shift_of(const cv::Mat& ref, const cv::Mat& moved) {
    const cv::Rect inner(24, 24, ref.cols - 48, ref.rows - 48);
    cv::Mat a, b;
    cv::cvtColor(ref(inner), a, cv::COLOR_BGR2GRAY);
    cv::cvtColor(moved(inner), b, cv::COLOR_BGR2GRAY);
    a.convertTo(a, CV_64F);
    b.convertTo(b, CV_64F);
    return cv::phaseCorrelate(a, b);
}

class FlowModel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        session_ = new InferenceSession(base_path(RIFE_FLOW_ONNX), settings(), cpu_only_providers());
    }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
    }
    static std::vector<Tensor> run(const Tensor& img0, const Tensor& img1, float t) {
        const Tensor plane = make_timestep_plane(t);
        return session_->run({{"img0", &img0}, {"img1", &img1}, {"timestep", &plane}});
    }
    static InferenceSession* session_;
};
InferenceSession* FlowModel::session_ = nullptr;

TEST(UpscalerModel, LoadsWithItsOwnInputNameAndDoublesTheFrame) {
    InferenceSession session(base_path(ESPCN_ONNX), settings(), cpu_only_providers());
    ASSERT_EQ(session.input_names().size(), 1u);
    EXPECT_EQ(session.input_shapes()[0], (std::vector<int64_t>{1, 3, UPSCALE_IN_H, UPSCALE_IN_W}));
    ASSERT_GE(session.output_names().size(), 1u);
    EXPECT_EQ(session.output_shapes()[0], (std::vector<int64_t>{1, 3, UPSCALE_OUT_H, UPSCALE_OUT_W}));
    EXPECT_EQ(session.providers(), std::vector<std::string>{CPU_PROVIDER});

    // The program's chain: a 960 x 540 frame, INTER_AREA to 480 x 270, the model, back to 8 bits.
    const cv::Mat frame = scene(UPSCALE_OUT_W, UPSCALE_OUT_H, 7);
    cv::Mat small;
    cv::resize(frame, small, cv::Size(UPSCALE_IN_W, UPSCALE_IN_H), 0, 0, cv::INTER_AREA);
    const RgbTensor in = reference_preprocess(small);
    const auto out = session.run({{session.input_names()[0], &in}});
    ASSERT_GE(out.size(), 1u);
    ASSERT_EQ(out[0].shape(), (std::vector<int64_t>{1, 3, UPSCALE_OUT_H, UPSCALE_OUT_W}));
    ASSERT_TRUE(all_finite(out[0]));
    const cv::Mat up = reference_postprocess(out[0]);
    // A working 2x model reproduces the frame better than plain bilinear enlargement; a swapped
    // channel order, a half-pixel offset or a wrong scale would fall far below it.
    cv::Mat bilinear;
    cv::resize(small, bilinear, frame.size(), 0, 0, cv::INTER_LINEAR);
    EXPECT_GT(psnr(up, frame), psnr(bilinear, frame));
}

// The lite upscaler for the CPU: its any-size phase file fits the contract at the size of a
// 960 x 540 game and, through the program's own conversions, enlarges a 1920 x 1080 scene's
// INTER_AREA reduction back better than INTER_LINEAR does (a swapped channel order, a half-pixel
// offset or a wrong phase order would fall far below it); its plain file, the one it is derived
// from, gives the same picture at the size the plain file declares.
TEST(LiteUpscalerModel, FitsTheAnySizeContractAndBeatsBilinearEnlargement) {
    const std::string file = base_path(ESPCN_LITE_ANYSIZE_ONNX);
    auto session = std::make_shared<InferenceSession>(load_model(file, upscaler_contract_for(file, 960, 540), settings(),
                                                                 cpu_only_providers()));
    Upscaler lite(session, file);
    EXPECT_EQ(lite.form(), UpscalerForm::Phases);
    const cv::Mat truth = scene(1920, 1080, 11);
    cv::Mat small, bilinear;
    cv::resize(truth, small, cv::Size(960, 540), 0, 0, cv::INTER_AREA);
    cv::resize(small, bilinear, truth.size(), 0, 0, cv::INTER_LINEAR);
    TurboCore core(std::nullopt, std::cerr);
    const cv::Mat up = lite.enlarge(small, core);
    ASSERT_EQ(up.size(), truth.size());
    EXPECT_GT(psnr(up, truth), psnr(bilinear, truth));

    InferenceSession plain(base_path(ESPCN_LITE_ONNX), settings(), cpu_only_providers());
    EXPECT_EQ(plain.input_shapes()[0], (std::vector<int64_t>{1, 3, UPSCALE_IN_H, UPSCALE_IN_W}));
    cv::Mat tile;
    cv::resize(truth, tile, cv::Size(UPSCALE_IN_W, UPSCALE_IN_H), 0, 0, cv::INTER_AREA);
    const RgbTensor in = reference_preprocess(tile);
    const cv::Mat from_plain = reference_postprocess(plain.run({{plain.input_names()[0], &in}})[0]);
    EXPECT_LE(cv::norm(from_plain, lite.enlarge(tile, core), cv::NORM_INF), 1.0);
}

TEST_F(FlowModel, DeclaresTheContractsInputsAndOutputs) {
    EXPECT_EQ(std::set<std::string>(session_->input_names().begin(), session_->input_names().end()),
              (std::set<std::string>{"img0", "img1", "timestep"}));
    for (size_t i = 0; i < session_->input_names().size(); ++i) {
        const int64_t channels = session_->input_names()[i] == "timestep" ? 1 : 3;
        EXPECT_EQ(session_->input_shapes()[i], (std::vector<int64_t>{1, channels, FLOW_H, FLOW_W}))
            << session_->input_names()[i];
    }
    ASSERT_EQ(session_->output_names().size(), 2u);
    EXPECT_EQ(session_->output_shapes()[0], (std::vector<int64_t>{1, 4, FLOW_H, FLOW_W}));
    EXPECT_EQ(session_->output_shapes()[1], (std::vector<int64_t>{1, 1, FLOW_H, FLOW_W}));
}

TEST_F(FlowModel, OutputsAreFiniteAndTheMaskIsAWeight) {
    cv::Mat a = scene(FLOW_W, FLOW_H, 11);
    cv::Mat b = scene(FLOW_W, FLOW_H, 12);  // unrelated frames: the hardest case for a mask
    for (float t : {0.25f, 0.5f, 0.75f}) {
        const auto out = run(reference_preprocess(a), reference_preprocess(b), t);
        ASSERT_EQ(out.size(), 2u);
        ASSERT_EQ(out[0].shape(), (std::vector<int64_t>{1, 4, FLOW_H, FLOW_W}));
        ASSERT_EQ(out[1].shape(), (std::vector<int64_t>{1, 1, FLOW_H, FLOW_W}));
        EXPECT_TRUE(all_finite(out[0]));
        EXPECT_TRUE(all_finite(out[1]));
        const auto [lo, hi] = std::minmax_element(out[1].data(), out[1].data() + out[1].size());
        EXPECT_GE(*lo, -0.01f) << "t=" << t;
        EXPECT_LE(*hi, 1.01f) << "t=" << t;
    }
}

TEST_F(FlowModel, IdenticalFramesGiveNearZeroFlow) {
    for (uint64_t seed : {21u, 22u}) {
        const RgbTensor img = reference_preprocess(scene(FLOW_W, FLOW_H, seed));
        const auto out = run(img, img, 0.5f);
        double sum = 0.0;
        float peak = 0.0f;
        for (size_t i = 0; i < out[0].size(); ++i) {
            sum += std::fabs(out[0][i]);
            peak = std::max(peak, std::fabs(out[0][i]));
        }
        EXPECT_LT(sum / out[0].size(), 0.1) << "mean |flow| in pixels";
        EXPECT_LT(peak, 1.0f) << "largest |flow| in pixels";
        // With no motion the generated frame is the frame itself.
        const cv::Mat lr = reference_postprocess(img);
        const cv::Mat gen = reference_warp(lr, lr, out[0], out[1], cv::Size(FLOW_W, FLOW_H));
        EXPECT_GT(psnr(gen, lr), 40.0);
    }
}

// Frame 1 shows the content of frame 0 moved by (dx, dy); the frame generated at t moves it by
// t (dx, dy) and matches the true intermediate crop better than either input does.
TEST_F(FlowModel, GeneratedFrameMovesContentByTheFractionTOfTheShift) {
    const MovingCrop crop_moved_by(31);
    const int dx = 12, dy = 8;
    const cv::Mat lr0 = crop_moved_by(0, 0);
    const cv::Mat lr1 = crop_moved_by(dx, dy);
    struct Case {
        float t;
    };
    for (const Case c : {Case{0.5f}, Case{0.25f}}) {
        const auto out = run(reference_preprocess(lr0), reference_preprocess(lr1), c.t);
        const cv::Mat gen = reference_warp(lr0, lr1, out[0], out[1], cv::Size(FLOW_W, FLOW_H));
        const cv::Point2d s = shift_of(lr0, gen);
        EXPECT_NEAR(s.x, c.t * dx, 1.0) << "t=" << c.t;
        EXPECT_NEAR(s.y, c.t * dy, 1.0) << "t=" << c.t;
        const cv::Mat truth = crop_moved_by(c.t * dx, c.t * dy);
        const cv::Rect inner(24, 24, FLOW_W - 48, FLOW_H - 48);
        const double gen_psnr = psnr(gen(inner), truth(inner));
        EXPECT_GT(gen_psnr, psnr(lr0(inner), truth(inner)) + 3.0) << "t=" << c.t;
        EXPECT_GT(gen_psnr, psnr(lr1(inner), truth(inner)) + 3.0) << "t=" << c.t;
    }
}

class FlowRefineModel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        session_ = new InferenceSession(load_model(base_path(FLOW_REFINE_ONNX), flow_refine_contract(), settings(),
                                                   cpu_only_providers()));
    }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
    }
    // The refinement of `init` for frames lr0 and lr1 at t, with the frames warped as the
    // hybrid backend warps them.
    static std::vector<Tensor> run(const cv::Mat& lr0, const cv::Mat& lr1, const FlowField& init, float t) {
        const RgbTensor w0 = reference_preprocess(warp_by_flow(lr0, init, 0));
        const RgbTensor w1 = reference_preprocess(warp_by_flow(lr1, init, 2));
        const Tensor plane = make_timestep_plane(t);
        return session_->run({{"warp0", &w0}, {"warp1", &w1}, {"timestep", &plane}, {"flow_init", &init}});
    }
    // Flows of a uniform shift (dx, dy) from frame 0 to frame 1, at t.
    static FlowField shift_flows(float dx, float dy, float t) {
        FlowField f({1, 4, FLOW_H, FLOW_W});
        const size_t n = size_t(FLOW_W) * FLOW_H;
        const float v[4] = {-t * dx, -t * dy, (1 - t) * dx, (1 - t) * dy};
        for (int p = 0; p < 4; ++p) std::fill(f.data() + p * n, f.data() + (p + 1) * n, v[p]);
        return f;
    }
    static InferenceSession* session_;
};
InferenceSession* FlowRefineModel::session_ = nullptr;

TEST_F(FlowRefineModel, FitsItsContractAndGivesFiniteFlowsAndAWeight) {
    EXPECT_TRUE(contract_differences(*session_, flow_refine_contract()).empty());
    const cv::Mat a = scene(FLOW_W, FLOW_H, 41);
    const cv::Mat b = scene(FLOW_W, FLOW_H, 42);  // unrelated frames, a wrong initial flow
    for (float t : {0.25f, 0.5f, 0.75f}) {
        const auto out = run(a, b, shift_flows(9.0f, -5.0f, t), t);
        ASSERT_EQ(out.size(), 2u);
        ASSERT_EQ(out[0].shape(), (std::vector<int64_t>{1, 4, FLOW_H, FLOW_W}));
        ASSERT_EQ(out[1].shape(), (std::vector<int64_t>{1, 1, FLOW_H, FLOW_W}));
        EXPECT_TRUE(all_finite(out[0]));
        EXPECT_TRUE(all_finite(out[1]));
        const auto [lo, hi] = std::minmax_element(out[1].data(), out[1].data() + out[1].size());
        EXPECT_GE(*lo, 0.0f) << "t=" << t;
        EXPECT_LE(*hi, 1.0f) << "t=" << t;
    }
}

TEST_F(FlowRefineModel, IdenticalFramesWithNoMotionKeepZeroFlow) {
    for (uint64_t seed : {51u, 52u}) {
        const cv::Mat lr = scene(FLOW_W, FLOW_H, seed);
        const auto out = run(lr, lr, FlowField({1, 4, FLOW_H, FLOW_W}), 0.5f);
        EXPECT_TRUE(std::all_of(out[0].data(), out[0].data() + out[0].size(), [](float v) { return v == 0.0f; }));
        const cv::Mat gen = reference_warp(lr, lr, out[0], out[1], cv::Size(FLOW_W, FLOW_H));
        EXPECT_GT(psnr(gen, lr), 45.0);
    }
}

// Given the true flows of a known shift, the refined flows still move content by t (dx, dy).
TEST_F(FlowRefineModel, ACorrectInitialFlowStaysCorrect) {
    const MovingCrop crop_moved_by(61);
    const int dx = 10, dy = 6;
    const cv::Mat lr0 = crop_moved_by(0, 0);
    const cv::Mat lr1 = crop_moved_by(dx, dy);
    for (const float t : {0.5f, 0.25f}) {
        const auto out = run(lr0, lr1, shift_flows(float(dx), float(dy), t), t);
        const cv::Mat gen = reference_warp(lr0, lr1, out[0], out[1], cv::Size(FLOW_W, FLOW_H));
        const cv::Point2d s = shift_of(lr0, gen);
        EXPECT_NEAR(s.x, t * dx, 1.0) << "t=" << t;
        EXPECT_NEAR(s.y, t * dy, 1.0) << "t=" << t;
        const cv::Rect inner(24, 24, FLOW_W - 48, FLOW_H - 48);
        const cv::Mat truth = crop_moved_by(t * dx, t * dy);
        EXPECT_GT(psnr(gen(inner), truth(inner)), psnr(lr0(inner), truth(inner)) + 3.0) << "t=" << t;
    }
}

}  // namespace
}  // namespace qex
