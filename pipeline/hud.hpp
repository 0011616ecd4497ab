// SPDX-License-Identifier: GPL-3.0-or-later
// The HUD: two lines of status drawn into the top-left corner of a shown frame, and the labels
// that name the per-pixel path in the real-time pipeline's lines.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace qex {

// The figures the HUD shows, read by the driver at the moment of drawing.
struct HudFigures {
    bool enabled = true;          // generation not paused
    bool simulate_mode = true;
    bool game_size = false;       // the frame path at the game's own size (else the fixed one)
    bool native_available = false;  // the native library is loaded
    double real_fps = 0.0;        // frames shown per second, real and generated
    double game_fps = 0.0;        // estimated game rate
    double espcn_ms = 0.0;
    double rife_ms = 0.0;
    double warp_ms = 0.0;
    double hit_rate = 100.0;      // percent
    double distinct_fps = 0.0;    // pictures per second that differ from the one before
    int multiplier = 2;           // real plus generated frames per game frame in effect
    double cache_rate = 0.0;      // percent of frames whose predecessor's upscale was re-used
    double latency_ms = 0.0;      // capture to real frame on screen: median
    double latency_p90_ms = 0.0;  // and 90th percentile
};

// Short name of the per-pixel path: "TURBO", or the array-math label (HUD, live line, warp line).
std::string accel_tag(bool native_available);
// Long name: "TURBO (DLL)", or the array-math label (start line, report).
std::string accel_label(bool native_available);

// The two HUD lines for a real (`is_interp` false) or generated frame:
//   "{status} | {fps}fps ({game} game) | {distinct} distinct x{multiplier}"
//   "espcn {}ms | rife {}ms | warp {}ms | hit {}% | cache {}% | latency {median}/{p90}ms"
std::string hud_line1(const HudFigures& figures, bool is_interp);
std::string hud_line2(const HudFigures& figures);
// Colour (blue, green, red) of line 1: dark red when paused, yellow on generated frames, green
// on real frames.
cv::Scalar hud_status_colour(const HudFigures& figures, bool is_interp);

// The live figures after the tag: "{fps}fps ({game} game) | {distinct} distinct x{multiplier} |
// espcn {}ms rife {}ms warp {}ms | hit {}% | cache {}% | latency {median}/{p90}ms".
std::string live_stats_text(const HudFigures& figures);

// Draws both lines with their shadows into `frame` (CV_8UC3) in place.
void draw_hud(cv::Mat& frame, const HudFigures& figures, bool is_interp = false);

}  // namespace qex
