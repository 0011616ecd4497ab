// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/compare_panel.hpp"

#include <string>

#include <opencv2/imgproc.hpp>

#include "core/area_reduction.hpp"
#include "core/frame_types.hpp"

namespace qex {

namespace {

// Builds the panel from four tiles of one size. Each source is resized to a quadrant before its
// label is drawn, so the text is equally large whatever the frame's size, and the tiles are then
// joined into rows and the rows into one image.
const cv::Size QUADRANT(UPSCALE_OUT_W, UPSCALE_OUT_H);
// Each label sits at the bottom left of its quadrant: the HUD is drawn over the panel's top left
// corner and would hide the first quadrant's label there.
const cv::Point LABEL_ORIGIN(10, UPSCALE_OUT_H - 16);

void draw_label(cv::Mat& image, const std::string& label, const cv::Scalar& colour) {
    // The origin is the text's baseline: at a quadrant height of 540 it lies at y = 524.
    cv::putText(image, label, LABEL_ORIGIN, cv::FONT_HERSHEY_SIMPLEX, 0.7, colour, 2);
}

cv::Mat quadrant(const cv::Mat& source, int interpolation, const std::string& label,
                 const cv::Scalar& colour) {
    cv::Mat image;
    // Width and height scale independently, so a 1280 x 960 source is squeezed by 0.75 and 0.5625.
    cv::resize(source, image, QUADRANT, 0, 0, interpolation);
    draw_label(image, label, colour);
    return image;
}

}  // namespace

cv::Mat build_compare_panel(const cv::Mat& raw_bgr, const cv::Mat& upscaled_bgr,
                            const cv::Mat* interp_bgr, bool simulate_mode) {
    cv::Mat raw;
    if (simulate_mode) raw = reduce_area(raw_bgr, QUADRANT);
    else raw = raw_bgr.clone();

    const cv::Mat top_left = quadrant(raw, cv::INTER_LINEAR, "540p Bilinear", cv::Scalar(0, 0, 255));
    const cv::Mat top_right = quadrant(upscaled_bgr, cv::INTER_LINEAR, "ESPCN x2", cv::Scalar(0, 255, 0));
    const cv::Mat bottom_left = quadrant(raw, cv::INTER_CUBIC, "Bicubic x2", cv::Scalar(255, 200, 0));
    cv::Mat bottom_right;
    if (interp_bgr != nullptr) {
        bottom_right = quadrant(*interp_bgr, cv::INTER_LINEAR, "Interpolated", cv::Scalar(0, 220, 220));
    } else {
        // Stands in at full tile size and type, because hconcat needs equal heights and types.
        bottom_right = cv::Mat::zeros(QUADRANT, CV_8UC3);
        draw_label(bottom_right, "Waiting...", cv::Scalar(100, 100, 100));
    }
    cv::Mat top;
    cv::Mat bottom;
    cv::Mat panel;
    cv::hconcat(top_left, top_right, top);
    cv::hconcat(bottom_left, bottom_right, bottom);
    // Two 1920 x 540 rows give 1920 x 1080.
    cv::vconcat(top, bottom, panel);
    return panel;
}

}  // namespace qex
