// SPDX-License-Identifier: GPL-3.0-or-later
// Rendered frame triplets with a known middle frame, for what recorded games rarely isolate: a
// thin bar moving at a steady speed over a textured background (ghosting: two half-bright copies
// where the flow misses it), a translucent HUD panel with text over a scrolling map (the text
// must stay put while the map behind it moves) and a column of opaque icons with narrow gaps over
// a scrolling map (the icons must not be dragged into the gaps). Frames 0 and 2 are a game pair, frame 1 the true
// frame halfway. Shared by the picture-quality measurements and the tests.
#pragma once

#include <string>

#include <opencv2/imgproc.hpp>

namespace qex::scenes {

struct SceneTriplet {
    cv::Mat f0, f1, f2;
    cv::Mat region;   // CV_8UC1, 255 where the case is judged: the bar at time 1/2, or the panel
    cv::Mat region0;  // thin bar only: the bar at times 0 and 1 outside `region` (where a ghost shows)
};

// A smooth random texture of `size`, the same for the same seed.
inline cv::Mat texture(cv::Size size, int seed, int cell = 24) {
    cv::RNG rng(uint64_t(seed) * 104729u + 17u);
    cv::Mat small(size.height / cell + 3, size.width / cell + 3, CV_8UC3);
    rng.fill(small, cv::RNG::UNIFORM, cv::Scalar::all(40), cv::Scalar::all(150));
    cv::Mat big;
    cv::resize(small, big, cv::Size(small.cols * cell, small.rows * cell), 0, 0, cv::INTER_CUBIC);
    cv::Mat fine(big.size(), CV_8UC3);
    rng.fill(fine, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(30));
    big += fine;
    return big;
}

// Case i of the thin-bar scene: a vertical bar `width` pixels wide (of 960 x 540) moving right by
// `speed` pixels per game frame (so 2 * speed between frames 0 and 2) over a still background.
inline SceneTriplet thin_bar(int i, int width = 3, cv::Size size = cv::Size(960, 540)) {
    const int speed = 4 + 2 * (i % 9);  // 4 ... 20 pixels per game frame
    const int x0 = 120 + (i * 37) % (size.width - 240 - 2 * speed);
    const cv::Mat bg = texture(size, 1000 + i % 7)(cv::Rect(0, 0, size.width, size.height));
    SceneTriplet t;
    cv::Mat* frames[3] = {&t.f0, &t.f1, &t.f2};
    cv::Mat bars[3];
    for (int k = 0; k < 3; ++k) {
        *frames[k] = bg.clone();
        const cv::Rect bar(x0 + k * speed, 60, width, size.height - 120);
        cv::rectangle(*frames[k], bar, cv::Scalar(250, 250, 250), cv::FILLED);
        bars[k] = cv::Mat::zeros(size, CV_8UC1);
        cv::rectangle(bars[k], bar, cv::Scalar(255), cv::FILLED);
    }
    t.region = bars[1];
    cv::bitwise_or(bars[0], bars[2], t.region0);
    t.region0.setTo(0, t.region);
    return t;
}

// Case i of the translucent-HUD scene: a map scrolling by a few pixels per game frame under a
// half-transparent dark panel with counters and labels, an opaque crosshair in the middle.
inline SceneTriplet translucent_hud(int i, cv::Size size = cv::Size(960, 540)) {
    const cv::Mat map = texture(cv::Size(size.width + 200, size.height + 200), 2000 + i % 5, 32);
    const double sx = 2.0 + (i % 5), sy = (i % 3) - 1.0;
    const cv::Rect panel(24, size.height - 150, 420, 126);
    SceneTriplet t;
    cv::Mat* frames[3] = {&t.f0, &t.f1, &t.f2};
    for (int k = 0; k < 3; ++k) {
        const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, -60 - k * sx, 0, 1, -60 - k * sy);
        cv::Mat f;
        cv::warpAffine(map, f, shift, size, cv::INTER_LINEAR);
        cv::Mat area = f(panel);
        cv::Mat dark(area.size(), CV_8UC3, cv::Scalar(30, 20, 10));
        cv::addWeighted(area, 0.45, dark, 0.55, 0.0, area);
        cv::putText(f, "Gold " + std::to_string(1200 + i) + "   Wood 380", panel.tl() + cv::Point(14, 40),
                    cv::FONT_HERSHEY_SIMPLEX, 0.8, cv::Scalar(80, 220, 240), 2, cv::LINE_AA);
        cv::putText(f, "Pop 24/30   Day 12   Score 98765", panel.tl() + cv::Point(14, 88),
                    cv::FONT_HERSHEY_SIMPLEX, 0.7, cv::Scalar(235, 235, 235), 1, cv::LINE_AA);
        cv::rectangle(f, panel, cv::Scalar(200, 200, 200), 1);
        const cv::Point c(size.width / 2, size.height / 2);
        cv::line(f, c - cv::Point(12, 0), c + cv::Point(12, 0), cv::Scalar(40, 40, 230), 2);
        cv::line(f, c - cv::Point(0, 12), c + cv::Point(0, 12), cv::Scalar(40, 40, 230), 2);
        *frames[k] = f;
    }
    t.region = cv::Mat::zeros(size, CV_8UC1);
    cv::rectangle(t.region, panel, cv::Scalar(255), cv::FILLED);
    return t;
}

// Case i of the icon-column scene: a column of opaque icon boxes (a symbol and a counter on a
// dark panel) with gaps of a few pixels between them, over a map that scrolls vertically by more
// than a gap per game frame, as a game's side bar of actions. `region` is the gaps: what shows
// there moves, and neither frame shows it where it lies halfway.
inline SceneTriplet icon_column(int i, cv::Size size = cv::Size(960, 540)) {
    const cv::Mat map = texture(cv::Size(size.width + 200, size.height + 200), 3000 + i % 5, 28);
    const double sy = 5.0 + (i % 4);  // pixels per game frame
    const double sx = (i % 3) - 1.0;
    constexpr int BOX = 36, GAP = 3, LEFT = 6, WIDTH = 44;
    SceneTriplet t;
    t.region = cv::Mat::zeros(size, CV_8UC1);
    cv::Mat* frames[3] = {&t.f0, &t.f1, &t.f2};
    for (int k = 0; k < 3; ++k) {
        const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, -60 - k * sx, 0, 1, -60 - k * sy);
        cv::Mat f;
        cv::warpAffine(map, f, shift, size, cv::INTER_LINEAR);
        for (int b = 0, y = 40; y + BOX < size.height - 40; ++b, y += BOX + GAP) {
            const cv::Rect box(LEFT, y, WIDTH, BOX);
            cv::rectangle(f, box, cv::Scalar(52, 52, 52), cv::FILLED);
            cv::rectangle(f, box, cv::Scalar(90, 90, 96), 1);
            cv::circle(f, box.tl() + cv::Point(12, 18), 7, cv::Scalar(40 + 30 * (b % 5), 180, 230), cv::FILLED);
            cv::putText(f, std::to_string(5 + (b + i) % 20), box.tl() + cv::Point(22, 26), cv::FONT_HERSHEY_SIMPLEX,
                        0.45, cv::Scalar(60, 230, 60), 1, cv::LINE_AA);
            if (k == 0) cv::rectangle(t.region, cv::Rect(LEFT, y + BOX, WIDTH, GAP), cv::Scalar(255), cv::FILLED);
        }
        *frames[k] = f;
    }
    return t;
}

// Whether a generated frame shows the bar ghosted: where the bar should be, or where it was in
// frames 0 and 2, the frame is off the true one by more than a quarter of the bar's contrast
// against the background on average (a half-bright copy is off by half).
inline bool bar_ghosted(const SceneTriplet& t, const cv::Mat& generated) {
    cv::Mat diff;
    cv::absdiff(generated, t.f1, diff);
    cv::cvtColor(diff, diff, cv::COLOR_BGR2GRAY);
    const double contrast = 250.0 - cv::mean(t.f1, ~(t.region | t.region0))[0];
    const double at_bar = cv::mean(diff, t.region)[0];
    const double at_old = cv::countNonZero(t.region0) ? cv::mean(diff, t.region0)[0] : 0.0;
    return at_bar > 0.25 * contrast || at_old > 0.25 * contrast;
}

}  // namespace qex::scenes
