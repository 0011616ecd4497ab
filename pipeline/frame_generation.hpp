// SPDX-License-Identifier: GPL-3.0-or-later
// The generated frame of one inference result, made the way the display loop makes it; the
// real-time pipeline and qex --interpolate both call this, so a file interpolated on the command
// line is what the overlay shows between the two frames.
#pragma once

#include "core/frame_core.hpp"
#include "pipeline/result_slot.hpp"

namespace qex {

// at_display: the full-resolution warp of the two upscaled frames (flow and mask enlarged to
// their size), which keeps static content as sharp as the real frames; pixels unchanged between
// the two upscaled frames are then taken from the nearer one (keep_unchanged_pixels). Otherwise the two
// low-resolution frames are warped and blended at the flow's size and the result is enlarged to
// UPSCALE_OUT_W x UPSCALE_OUT_H. Thread rules of FrameCore::warp apply.
cv::Mat generate_frame(FrameCore& core, const AIResult& result, bool at_display);
// The same along one of the result's flow steps (3x and 4x generation make several).
cv::Mat generate_frame(FrameCore& core, const AIResult& result, const FlowStep& step, bool at_display);

}  // namespace qex
