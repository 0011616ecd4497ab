// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/frame_generation.hpp"

#include "core/static_gate.hpp"

namespace qex {

cv::Mat synthesize_frame(FrameCore& core, const cv::Mat& frame0, const cv::Mat& frame1, const FlowField& flow,
                         const BlendMask& mask, float t) {
    cv::Mat generated = core.warp_full(frame0, frame1, flow, mask);
    const int h = int(flow.shape().at(2)), w = int(flow.shape().at(3));
    keep_unchanged_pixels(frame0, frame1, t, generated, StaticGateSettings{}.tolerance, still_flow_map(flow, h, w));
    return generated;
}

cv::Mat generate_frame(FrameCore& core, const AIResult& result, bool at_display) {
    return generate_frame(core, result, FlowStep{0.5, result.flow, result.mask}, at_display);
}

cv::Mat generate_frame(FrameCore& core, const AIResult& result, const FlowStep& step, bool at_display) {
    if (at_display)
        return synthesize_frame(core, *result.upscaled0, *result.upscaled1, *step.flow, *step.mask, float(step.t));
    return core.warp(*result.lr0, *result.lr1, *step.flow, *step.mask, cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H));
}

}  // namespace qex
