#include "pipeline/frame_generation.hpp"

namespace qex {

cv::Mat generate_frame(FrameCore& core, const AIResult& result, bool at_display) {
    if (at_display) return core.warp_full(*result.upscaled0, *result.upscaled1, *result.flow, *result.mask);
    return core.warp(*result.lr0, *result.lr1, *result.flow, *result.mask, cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H));
}

}  // namespace qex
