// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/frame_generation.hpp"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "core/static_gate.hpp"

namespace qex {

namespace {

// How far apart the two frames are at each pixel left in place: the sum over the channels of
// their absolute difference, at most 255 (CV_8UC1), the same measure the checked warp gives for
// the two warped frames.
cv::Mat apart_in_place(const cv::Mat& frame0, const cv::Mat& frame1) {
    cv::Mat diff;
    cv::absdiff(frame0, frame1, diff);
    cv::Mat sum;
    cv::transform(diff, sum, cv::Matx13f(1.0f, 1.0f, 1.0f));
    return sum;
}

// Edges that stay put in both frames (edges_that_stay on their grey images), grown by `grow`
// pixels. Frames of more than 720 rows are looked at in half their size (the cost stays that of
// a 1280 x 720 frame; a text or panel edge is as strong there).
cv::Mat structure_that_stays(const cv::Mat& frame0, const cv::Mat& frame1, int grow) {
    constexpr int FULL_ROWS = 720;
    const bool halve = frame0.rows > FULL_ROWS;
    cv::Mat grey[2];
    const cv::Mat* frames[2] = {&frame0, &frame1};
    for (int k = 0; k < 2; ++k) {
        if (halve) {
            cv::Mat small;
            cv::resize(*frames[k], small, cv::Size((frame0.cols + 1) / 2, (frame0.rows + 1) / 2), 0, 0, cv::INTER_AREA);
            cv::cvtColor(small, grey[k], cv::COLOR_BGR2GRAY);
        } else {
            cv::cvtColor(*frames[k], grey[k], cv::COLOR_BGR2GRAY);
        }
    }
    cv::Mat structure = edges_that_stay(grey[0], grey[1]);
    if (halve) cv::resize(structure, structure, frame0.size(), 0, 0, cv::INTER_NEAREST);
    cv::dilate(structure, structure, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * grow + 1, 2 * grow + 1)));
    return structure;
}

}  // namespace

cv::Mat synthesize_frame(FrameCore& core, const cv::Mat& frame0, const cv::Mat& frame1, const FlowField& flow,
                         const BlendMask& mask, float t) {
    cv::Mat warped_apart;
    cv::Mat generated = core.warp_full_checked(frame0, frame1, flow, mask, warped_apart);
    // Near edges that are at the same place in both frames, where the two frames left in place
    // agree better than the two warped ones over a small neighbourhood, the warp has moved
    // something that stays put (HUD text and counters, a crosshair, a panel's frame over moving
    // content): those pixels are blended in place. Only near such edges: a place that is the
    // same in both frames because a thin object crosses it (there in neither) is explained as
    // well by leaving it, and must not be. The neighbourhood (5 x 5) keeps single noisy pixels
    // from deciding, and a margin of 2 levels per channel keeps the warp where both explain the
    // pixel alike. Only bands of rows with such edges are looked at (HUDs cover little of a
    // frame).
    constexpr int REGION = 5;
    constexpr double MARGIN = 6.0;  // summed over three channels
    constexpr int BAND = 32;        // rows
    const cv::Mat structure = structure_that_stays(frame0, frame1, REGION / 2);
    cv::Mat in_place;
    for (int y0 = 0; y0 < frame0.rows; y0 += BAND) {
        const cv::Rect band(0, y0, frame0.cols, std::min(BAND, frame0.rows - y0));
        if (cv::countNonZero(structure(band)) == 0) continue;
        // The band with the rows its neighbourhoods reach.
        const int top = std::max(0, y0 - REGION / 2);
        const int bottom = std::min(frame0.rows, band.y + band.height + REGION / 2);
        const cv::Rect reach(0, top, frame0.cols, bottom - top);
        const cv::Rect inner(0, band.y - top, band.width, band.height);
        cv::Mat in_place_apart = apart_in_place(frame0(reach), frame1(reach));
        cv::Mat warped_band;
        cv::blur(in_place_apart, in_place_apart, cv::Size(REGION, REGION), cv::Point(-1, -1), cv::BORDER_REPLICATE);
        cv::blur(warped_apart(reach), warped_band, cv::Size(REGION, REGION), cv::Point(-1, -1), cv::BORDER_REPLICATE);
        cv::add(in_place_apart, cv::Scalar(MARGIN), in_place_apart);
        cv::Mat stays_put;
        cv::compare(in_place_apart(inner), warped_band(inner), stays_put, cv::CMP_LT);
        cv::bitwise_and(stays_put, structure(band), stays_put);
        if (cv::countNonZero(stays_put) == 0) continue;
        cv::addWeighted(frame0(band), 1.0 - t, frame1(band), t, 0.0, in_place);
        cv::Mat out = generated(band);
        in_place.copyTo(out, stays_put);
    }
    const int h = int(flow.shape().at(2)), w = int(flow.shape().at(3));
    keep_unchanged_pixels(frame0, frame1, t, generated, StaticGateSettings{}.tolerance, still_flow_map(flow, h, w));
    return generated;
}

cv::Mat generate_frame(FrameCore& core, const AIResult& result, bool at_display) {
    return generate_frame(core, result, FlowStep{0.5, result.flow, result.mask, {}}, at_display);
}

cv::Mat generate_frame(FrameCore& core, const AIResult& result, const FlowStep& step, bool at_display) {
    if (at_display)
        return synthesize_frame(core, *result.upscaled0, *result.upscaled1, *step.flow, *step.mask, float(step.t));
    return core.warp(*result.lr0, *result.lr1, *step.flow, *step.mask, cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H));
}

}  // namespace qex
