// SPDX-License-Identifier: GPL-3.0-or-later
// What reaches the screen at the game's own size: the real qex over the test game on a private X
// server, the overlay covering the game's whole screen. Every frame on screen, HUD aside, is
// byte for byte the game's own frame of the number it carries (the test draws that frame as the
// game does), also at more than 720 rows; on the fixed 960 x 540 path it is not (reduced,
// upscaled, brought to 720 rows and back), which shows the comparison can fail.
//
// The game runs at 50 fps, above the 45 at which frames are generated: every frame on screen is
// a real one. The HUD in the top-left corner shows that the picture is the overlay's.
#include <signal.h>

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "tests/e2e/qex_session.hpp"
#include "tests/fixtures/game_picture.hpp"

namespace qex::test {
namespace {

constexpr double START_TIMEOUT = 90.0;
constexpr double SHOW_TIMEOUT = 120.0;
// Below the HUD's two lines.
constexpr int HUD_ROWS = 80;
constexpr int SHOTS = 3;

// The game's own frame `frame` at w x h, as BGR.
cv::Mat game_frame(int w, int h, uint32_t frame) {
    std::vector<uint32_t> pixels(size_t(w) * size_t(h));
    const int tint[3] = {255, 255, 255};
    draw_game_picture(pixels.data(), w, h, tint, false, frame);
    cv::Mat bgr(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t p = pixels[size_t(y) * size_t(w) + size_t(x)];
            bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(uint8_t(p & 255u), uint8_t(p >> 8 & 255u), uint8_t(p >> 16 & 255u));
        }
    return bgr;
}

bool hud_on(const cv::Mat& screen) {
    const cv::Mat corner = screen(cv::Rect(0, 0, std::min(screen.cols, 520), HUD_ROWS));
    return count_near(corner, cv::Vec3b(0, 220, 0)) > 30 && count_near(corner, cv::Vec3b(200, 200, 200), 20) > 30;
}

struct ScreenCase {
    const char* name;
    int w;
    int h;
    const char* frame_path;
    bool identical;  // what reaches the screen is the game's frame exactly
};

void PrintTo(const ScreenCase& c, std::ostream* os) { *os << c.name; }

class QexGameSize : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(QexGameSize, RealFramesReachTheScreenAsTheGameDrewThem) {
    const ScreenCase& c = GetParam();
    GameDesktop desktop(c.w, c.h, 50, c.w, c.h);
    auto qex = start_qex({"--duration", "60", "--frame-path", c.frame_path}, desktop.server.env());
    ASSERT_TRUE(qex->wait_for_output("  QEX v4 is running!", Seconds(START_TIMEOUT))) << qex->output() << qex->errors();

    // Pictures of the screen with the overlay's HUD and a readable frame number, each against
    // the game's frame of that number.
    std::vector<double> psnr;
    uint32_t last = UINT32_MAX;
    eventually(
        [&] {
            const cv::Mat screen = screenshot(desktop.server);
            if (screen.size() != cv::Size(c.w, c.h) || !hud_on(screen)) return false;
            // The game's grey strip: a picture of the game, not of the desktop before it drew.
            const FrameCodeLayout code = frame_code_layout(c.w, c.h);
            if (screen.at<cv::Vec3b>(code.strip_y + code.block / 4, code.block / 4) != cv::Vec3b(128, 128, 128)) return false;
            const auto frame = read_frame_code([&](int x, int y) { return int(screen.at<cv::Vec3b>(y, x)[1]); }, c.w, c.h);
            if (!frame || *frame == last) return false;
            last = *frame;
            const cv::Rect below(0, HUD_ROWS, c.w, c.h - HUD_ROWS);
            const cv::Mat expected = game_frame(c.w, c.h, *frame);
            const double error = cv::norm(screen(below), expected(below), cv::NORM_INF);
            psnr.push_back(error == 0.0 ? 1000.0 : cv::PSNR(screen(below), expected(below)));
            if (c.identical) {
                EXPECT_EQ(error, 0.0) << c.name << ": frame " << *frame << " is not the game's own";

            }
            return psnr.size() >= size_t(SHOTS);
        },
        SHOW_TIMEOUT);
    ASSERT_EQ(psnr.size(), size_t(SHOTS)) << "no frame of the game with the HUD on screen\n" << qex->output();
    if (!c.identical) {
        for (const double p : psnr) EXPECT_LT(p, 60.0) << c.name << ": the fixed path showed the game's frame unchanged";
    }
    qex->signal(SIGINT);
    EXPECT_EQ(qex->wait(Seconds(60)), 0) << qex->output();
    EXPECT_EQ(report_value(qex->output(), "Frame path:").value_or(""), c.identical ? "game size" : "fixed 960x540");
}

INSTANTIATE_TEST_SUITE_P(Screens, QexGameSize,
                         ::testing::Values(ScreenCase{"Game640x360", 640, 360, "game", true},
                                           ScreenCase{"Game1280x800", 1280, 800, "game", true},
                                           ScreenCase{"Fixed1280x800", 1280, 800, "fixed", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qex::test
