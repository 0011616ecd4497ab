// SPDX-License-Identifier: GPL-3.0-or-later
// The upscaler in its two forms, in real sessions on the shipped files: the phase form (the
// network without its final DepthToSpace, converted by postprocess_phases) gives exactly the bytes
// of the plain file converted by postprocess, on the native and on the reference path; the form
// is read from the file; the program prefers the phase file.
#include <gtest/gtest.h>

#include <memory>

#include <opencv2/imgproc.hpp>

#include "core/base_dir.hpp"
#include "core/model_contract.hpp"
#include "core/reference_ops.hpp"
#include "core/turbo_core.hpp"
#include "core/upscaler.hpp"
#include "tests/core/core_test_support.hpp"

namespace qex {
namespace {

std::shared_ptr<InferenceSession> session_of(const char* relative) {
    return std::make_shared<InferenceSession>(base_path(relative), SessionSettings{SessionOptionsKind::Worker, 2, false},
                                              cpu_only_providers());
}

// A game-like 960 x 540 frame: smooth colour with hard-edged text and blocks.
cv::Mat game_frame() {
    cv::Mat coarse(12, 20, CV_8UC3);
    cv::RNG rng(8);
    rng.fill(coarse, cv::RNG::UNIFORM, 0, 256);
    cv::Mat frame;
    cv::resize(coarse, frame, cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H), 0, 0, cv::INTER_CUBIC);
    cv::rectangle(frame, cv::Rect(40, 400, 300, 100), cv::Scalar(10, 10, 10), cv::FILLED);
    cv::putText(frame, "SCORE 004200", cv::Point(60, 460), cv::FONT_HERSHEY_SIMPLEX, 1.2, cv::Scalar(250, 250, 250), 2);
    return frame;
}

TEST(UpscalerForms, AreReadFromTheFiles) {
    EXPECT_EQ(Upscaler(session_of(ESPCN_ONNX)).form(), UpscalerForm::Plain);
    EXPECT_EQ(Upscaler(session_of(ESPCN_PHASES_ONNX)).form(), UpscalerForm::Phases);
    // A model with another first output (the flow model's 1 x 4 x h x w) is no upscaler.
    EXPECT_THROW(Upscaler(session_of(RIFE_FLOW_ONNX)), std::invalid_argument);
    EXPECT_THROW(Upscaler(nullptr), std::invalid_argument);
}

TEST(UpscalerForms, TheProgramPrefersThePhaseFile) {
    EXPECT_EQ(preferred_upscaler_path(), base_path(ESPCN_PHASES_ONNX));
}

class UpscalerPaths : public ::testing::TestWithParam<bool> {};

TEST_P(UpscalerPaths, PhaseFormGivesExactlyThePlainFormsBytes) {
    const bool native = GetParam();
    std::ostringstream lines;
    TurboCore core(native ? std::nullopt : std::optional<std::string>("/nonexistent/libqex_turbo_core.so"), lines);
#ifdef QEX_HAVE_NATIVE
    ASSERT_EQ(core.available(), native) << lines.str();
#endif
    Upscaler plain(session_of(ESPCN_ONNX));
    Upscaler phases(session_of(ESPCN_PHASES_ONNX));
    for (const cv::Mat& frame : {game_frame(), test::random_image(UPSCALE_OUT_H, UPSCALE_OUT_W, 3)}) {
        const cv::Mat a = plain.upscale(frame, core);
        const cv::Mat b = phases.upscale(frame, core);
        ASSERT_EQ(a.size(), cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H));
        EXPECT_TRUE(test::same_image(a, b)) << "a phase file not derived from the plain one? run tools/models/derive_phase_upscaler.py";
    }
}

INSTANTIATE_TEST_SUITE_P(Cores, UpscalerPaths, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Native" : "Reference"; });

TEST(UpscalerAnySize, TheGamePathPrefersTheAnySizeFile) {
    EXPECT_EQ(preferred_upscaler_path(true), base_path(ESPCN_ANYSIZE_ONNX));
}

// The any-size file runs at the sizes frames come in (960 x 540, 1280 x 720, an odd window) and
// writes twice that; it is the phase file's network with free height and width, so at every
// size it agrees with the phase file run on a 480 x 270 tile wherever the tile's border does not
// reach (fully convolutional: no size of its own), to float rounding.
TEST(UpscalerAnySize, RunsAtTheFramesOwnSizeAndMatchesTheFixedFile) {
    std::ostringstream lines;
    TurboCore core(std::nullopt, lines);
    const std::string file = base_path(ESPCN_ANYSIZE_ONNX);
    Upscaler anysize(std::make_shared<InferenceSession>(load_model(file, upscaler_contract_for(file),
                                                                   SessionSettings{SessionOptionsKind::Worker, 2, false},
                                                                   cpu_only_providers())),
                     file);
    EXPECT_EQ(anysize.form(), UpscalerForm::Phases);
    Upscaler fixed(session_of(ESPCN_PHASES_ONNX));
    const cv::Mat frame = game_frame();
    for (const cv::Size size : {cv::Size(960, 540), cv::Size(1280, 720), cv::Size(331, 187), cv::Size(480, 270)}) {
        cv::Mat input;
        cv::resize(frame, input, size, 0, 0, cv::INTER_AREA);
        const cv::Mat out = anysize.enlarge(input, core);
        ASSERT_EQ(out.size(), cv::Size(2 * size.width, 2 * size.height)) << size;
        // On the CPU the session was made anew for this size: it declares it now.
        EXPECT_EQ(anysize.session().input_shapes()[0], (std::vector<int64_t>{1, 3, size.height, size.width})) << size;
        // The fixed file on the top-left 480 x 270 of the same input (where it has that much):
        // away from that tile's right and bottom border (the network sees 2 pixels around), the
        // bytes are the same.
        if (size.width >= UPSCALE_IN_W && size.height >= UPSCALE_IN_H) {
            const cv::Mat tile = input(cv::Rect(0, 0, UPSCALE_IN_W, UPSCALE_IN_H)).clone();
            const cv::Mat reference = fixed.enlarge(tile, core);
            const cv::Rect inner(0, 0, 2 * UPSCALE_IN_W - 8, 2 * UPSCALE_IN_H - 8);
            // The runtime may sum in another order for a free size: one 8-bit level, now and then.
            const cv::Mat difference = cv::abs(out(inner) - reference(inner)) + cv::abs(reference(inner) - out(inner));
            EXPECT_LE(cv::norm(out(inner), reference(inner), cv::NORM_INF), 1.0) << size;
            EXPECT_LE(cv::countNonZero(difference.reshape(1)), int(difference.total() / 10000)) << size;
        }
    }
}

// A fixed-size file runs only at the size it declares: another size is refused by the contract
// check before anything runs, naming the file, and the size it declares still runs after.
TEST(UpscalerAnySize, AFixedSizeFileIsRefusedAtAnotherSize) {
    std::ostringstream lines;
    TurboCore core(std::nullopt, lines);
    const std::string file = base_path(ESPCN_PHASES_ONNX);
    Upscaler fixed(session_of(ESPCN_PHASES_ONNX), file);
    const cv::Mat frame = game_frame();  // 960 x 540
    try {
        fixed.enlarge(frame, core);
        FAIL() << "a 1x3x270x480 file ran at 960 x 540";
    } catch (const ModelContractError& e) {
        EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("expected 1x3x540x960"), std::string::npos) << e.what();
    }
    EXPECT_EQ(fixed.upscale(frame, core).size(), cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H));
}

TEST(DepthToSpace, MovesPhaseCTimesFourPlusDyTimesTwoPlusDxToColourCAtDyDx) {
    // 12 planes of 1 x 2: value = 100 c + 10 (dy 2 + dx) + x.
    Tensor phases({1, 12, 1, 2});
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 4; ++k)
            for (int x = 0; x < 2; ++x) phases[(c * 4 + k) * 2 + x] = float(100 * c + 10 * k + x);
    const Tensor picture = depth_to_space_x2(phases);
    ASSERT_EQ(picture.shape(), (std::vector<int64_t>{1, 3, 2, 4}));
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 2; ++row)
            for (int col = 0; col < 4; ++col)
                EXPECT_EQ(picture[(c * 2 + row) * 4 + col], float(100 * c + 10 * (row * 2 + col % 2) + col / 2))
                    << c << " " << row << " " << col;
    EXPECT_THROW(depth_to_space_x2(Tensor({1, 3, 2, 2})), std::invalid_argument);
}

}  // namespace
}  // namespace qex
