// SPDX-License-Identifier: GPL-3.0-or-later
// The generated frame of one inference result, made the way the display loop makes it; the
// real-time pipeline and qex --interpolate both call this, so a file interpolated on the command
// line is what the overlay shows between the two frames.
#pragma once

#include <cstdint>

#include "core/frame_core.hpp"
#include "pipeline/result_slot.hpp"

namespace qex {

// The frame at time t between frame0 and frame1 (two real frames as they are shown, CV_8UC3 of
// one size D), from a flow and mask of any size not larger than D (FlowField 1 x 4 x h x w and
// BlendMask 1 x 1 x h x w, as FlowEstimator gives them): both frames are warped at D along the
// enlarged flow and blended by the enlarged mask. Where the warp explains a pixel worse than
// leaving it in place does (HUDs, counters and text that stay put while what lies behind them
// moves), the pixel is blended in place instead, so such content is never worse than plain
// blending. A pixel that changes but whose two warped samples both fall on still content near
// edges that stay (icons dragged into a gap narrower than the motion behind them) is blended in
// place too (on frames of at most STILL_CONTENT_PASS_MAX_PIXELS). Pixels unchanged between the two frames are taken from the nearer one. Returns a
// new D-size image. Thread rules of FrameCore::warp apply.
cv::Mat synthesize_frame(FrameCore& core, const cv::Mat& frame0, const cv::Mat& frame1, const FlowField& flow,
                         const BlendMask& mask, float t);

// Frames larger than this (1280 x 720) skip the pass for what still content hides: at 1920 x 1080
// it costs 2-3 ms of a synthesis that, with the flow, already takes most of a 30 fps game's frame
// interval on two cores, and the latency from capture to screen went over 70 ms with it.
inline constexpr int64_t STILL_CONTENT_PASS_MAX_PIXELS = int64_t(1280) * 720;

// at_display: synthesize_frame of the two upscaled frames. Otherwise the two low-resolution
// frames are warped and blended at the flow's size and the result is enlarged to
// UPSCALE_OUT_W x UPSCALE_OUT_H (the older path, kept for comparison).
cv::Mat generate_frame(FrameCore& core, const AIResult& result, bool at_display);
// The same along one of the result's flow steps (3x and 4x generation make several).
cv::Mat generate_frame(FrameCore& core, const AIResult& result, const FlowStep& step, bool at_display);

}  // namespace qex
