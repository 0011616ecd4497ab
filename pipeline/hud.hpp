// SPDX-License-Identifier: GPL-3.0-or-later
// The HUD: two lines of status drawn into the top-left corner of a shown frame, and the labels
// that name the per-pixel path in the real-time pipeline's lines.
#pragma once

#include <string>

#include <opencv2/core.hpp>

#include "pipeline/run_figures.hpp"

namespace qex {

// Short name of the per-pixel path: "TURBO", or the array-math label (HUD, live line, warp line).
std::string accel_tag(bool native_available);
// Long name: "TURBO (DLL)", or the array-math label (start line, report).
std::string accel_label(bool native_available);

// The two HUD lines for a real (`is_interp` false) or generated frame:
//   "{status} | {fps}fps ({game} game) | {distinct} distinct x{multiplier}"
//   "espcn {}ms | rife {}ms | warp {}ms | hit {}% | cache {}% | latency {median}/{p90}ms"
std::string hud_line1(const RunFigures& figures, bool is_interp);
std::string hud_line2(const RunFigures& figures);
// Colour (blue, green, red) of line 1: dark red when paused, yellow on generated frames, green
// on real frames.
cv::Scalar hud_status_colour(const RunFigures& figures, bool is_interp);

// The live figures after the tag: "{fps}fps ({game} game) | {distinct} distinct x{multiplier} |
// espcn {}ms rife {}ms warp {}ms | hit {}% | cache {}% | latency {median}/{p90}ms".
std::string live_stats_text(const RunFigures& figures);

// Draws both lines with their shadows into `frame` (CV_8UC3) in place.
void draw_hud(cv::Mat& frame, const RunFigures& figures, bool is_interp = false);

}  // namespace qex
