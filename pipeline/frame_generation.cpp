// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/frame_generation.hpp"

#include "core/static_gate.hpp"

namespace qex {

cv::Mat generate_frame(FrameCore& core, const AIResult& result, bool at_display) {
    return generate_frame(core, result, FlowStep{0.5, result.flow, result.mask}, at_display);
}

cv::Mat generate_frame(FrameCore& core, const AIResult& result, const FlowStep& step, bool at_display) {
    if (at_display) {
        cv::Mat generated = core.warp_full(*result.upscaled0, *result.upscaled1, *step.flow, *step.mask);
        keep_unchanged_pixels(*result.upscaled0, *result.upscaled1, float(step.t), generated);
        return generated;
    }
    return core.warp(*result.lr0, *result.lr1, *step.flow, *step.mask, cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H));
}

}  // namespace qex
