// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/frame_generation.hpp"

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

}  // namespace

cv::Mat synthesize_frame(FrameCore& core, const cv::Mat& frame0, const cv::Mat& frame1, const FlowField& flow,
                         const BlendMask& mask, float t) {
    cv::Mat warped_apart;
    cv::Mat generated = core.warp_full_checked(frame0, frame1, flow, mask, warped_apart);
    // Where the two frames left in place agree better than the two warped ones, over a small
    // neighbourhood, near edges that are at the same place in both, the warp has moved something
    // that stays put (HUD text and counters, a crosshair, a panel's frame over moving content):
    // those pixels are blended in place. The neighbourhood (5 x 5) keeps single noisy pixels
    // from deciding, and a margin of 2 levels per channel keeps the warp where both explain the
    // pixel alike.
    constexpr int REGION = 5;
    constexpr double MARGIN = 6.0;  // summed over three channels
    cv::Mat in_place_apart = apart_in_place(frame0, frame1);
    cv::blur(in_place_apart, in_place_apart, cv::Size(REGION, REGION), cv::Point(-1, -1), cv::BORDER_REPLICATE);
    cv::blur(warped_apart, warped_apart, cv::Size(REGION, REGION), cv::Point(-1, -1), cv::BORDER_REPLICATE);
    cv::Mat stays_put;
    cv::add(in_place_apart, cv::Scalar(MARGIN), in_place_apart);
    cv::compare(in_place_apart, warped_apart, stays_put, cv::CMP_LT);
    // Only on structure that stays put: a place that is the same in both frames because a thin
    // object crosses it (there in neither) is explained as well by leaving it, and must not be.
    cv::Mat grey0, grey1;
    cv::cvtColor(frame0, grey0, cv::COLOR_BGR2GRAY);
    cv::cvtColor(frame1, grey1, cv::COLOR_BGR2GRAY);
    cv::Mat structure = edges_that_stay(grey0, grey1);
    cv::dilate(structure, structure, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(REGION, REGION)));
    cv::bitwise_and(stays_put, structure, stays_put);
    if (cv::countNonZero(stays_put) > 0) {
        cv::Mat in_place;
        cv::addWeighted(frame0, 1.0 - t, frame1, t, 0.0, in_place);
        in_place.copyTo(generated, stays_put);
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
