// SPDX-License-Identifier: GPL-3.0-or-later
// The frame path: the sizes a game frame takes on its way to the screen.
//
//  - FramePath::Game (the programs' default): the game's own size. A frame stays at the size it
//    was captured at (S: the window's, or the screen's). Where the area the window covers on
//    screen (D) is no larger than S, the real frame is shown exactly as captured: no reduction,
//    no upscale. Where D is larger, the network upscales the frame by 2 at S (the result resized
//    to D when 2S is not D); a frame is never reduced before it is upscaled. Generated frames are
//    warped at the shown size from the two shown real frames, along a flow estimated at
//    flow_size_for(S), fine enough for thin and small objects.
//  - FramePath::Fixed: the fixed sizes, kept for comparison: every capture reduced to
//    960 x 540 (simulate mode), the upscaler run at 480 x 270 -> 960 x 540, the flow at
//    320 x 192, the window showing at most 720 rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/flow_estimator.hpp"

namespace qex {

enum class FramePath { Game, Fixed };

inline constexpr FramePath DEFAULT_FRAME_PATH = FramePath::Game;

// "game" and "fixed", as the command line and the profiles spell them.
const char* frame_path_name(FramePath path);
std::optional<FramePath> parse_frame_path(const std::string& text);
std::vector<std::string> frame_path_names();

// Which network upscales frames on the game path: the full network, the lite one made for the
// CPU, or (Auto) the full one where its measured time fits the budget, else the lite one (the
// worker's rule, AIWorker).
enum class UpscalerChoice { Auto, Full, Lite };
const char* upscaler_choice_name(UpscalerChoice choice);  // "auto", "full", "lite"
std::optional<UpscalerChoice> parse_upscaler_choice(const std::string& text);
// How a report names the network of AIWorker::upscaler_in_use ("full", "lite", "bicubic", "").
const char* upscaler_label(const std::string& in_use);
// What the report and the HUD say: "game size" or "fixed 960x540".
const char* frame_path_label(FramePath path);

// Rows of the flow on the game path: frames are looked at 1/2 of their size, or a smaller share
// (1/3 at 720 rows, 1/4 at 1080) so that the flow has no more than this many rows. Measured on
// two cores without AVX-512 in whole sessions (bench/qex_session_figures.py): with 360 rows the
// flow of a 1280 x 720 pair took 20 ms and of a 1920 x 1080 pair 23 ms, with 270 rows 7 and
// 10-12 ms; at 360 rows a 1080p game could not have every pair generated.
inline constexpr int GAME_FLOW_MAX_ROWS = 270;
// Frames with fewer rows than this get their flow at their own size.
inline constexpr int GAME_FLOW_MIN_ROWS = 64;

// The size the flow between two frames of `frame` size is estimated at on the game path: the
// frame reduced by k = max(2, ceil(rows / GAME_FLOW_MAX_ROWS)) (960 x 540 -> 480 x 270,
// 1280 x 720 -> 427 x 240, 1920 x 1080 -> 480 x 270). A backend whose model has a fixed size
// (the flow network, the hybrid's refinement) runs at that size, FLOW_W x FLOW_H.
cv::Size flow_size_for(cv::Size frame, FlowBackend backend = FlowBackend::Dis);

// The finest DIS level for the flow between two frames of `frame` size: on the game path with
// the DIS backend, dis_finest_scale_for(frame, flow_size_for(frame)) (level 0 at a third or a
// quarter of the frame, so that thin and small objects are resolved); else -1 (DIS's own level;
// the other backends have none to choose).
int dis_finest_scale_on(FramePath path, cv::Size frame, FlowBackend backend);

// Frames of more than this many pixels get DIS's patches GAME_WIDE_PATCH_STRIDE pixels apart
// instead of the preset's 5 on the game path. At 1920 x 1080 the flow at a quarter of the size
// at level 0 with the preset's patches took twice the time of level 1 on two cores without
// AVX-512 (about 7 -> 15 ms, past what a 30 fps game leaves beside the synthesis); a patch
// every 7 pixels costs about half of that extra and still resolves the thin bars that level 1
// ghosts (bench/picture_quality.cpp --size 1920x1080: 1 of 90 ghosted, 0 with stride 5, 43 at
// level 1). Up to 1280 x 720 the preset's patches fit the frame interval.
inline constexpr int64_t GAME_WIDE_PATCHES_ABOVE_PIXELS = int64_t(1280) * 720;
inline constexpr int GAME_WIDE_PATCH_STRIDE = 7;

// Pixels between DIS's patches for the flow between two frames of `frame` size: on the game
// path with the DIS backend GAME_WIDE_PATCH_STRIDE above GAME_WIDE_PATCHES_ABOVE_PIXELS; else -1
// (its setting's own).
int dis_patch_stride_on(FramePath path, cv::Size frame, FlowBackend backend);

// Whether a frame captured at `captured` is upscaled to cover `covered`: when the covered area
// is larger in either direction. An empty `covered` (no window yet, a run without one) is the
// captured size.
bool upscale_needed(cv::Size captured, cv::Size covered);

// The size a real frame is shown at on the game path: `covered` when it is upscaled, else its
// own.
cv::Size shown_size(cv::Size captured, cv::Size covered);

// The network's 2x upscale of a frame brought to the covered area: unchanged when it has that
// size already, else resized (INTER_AREA where it shrinks, INTER_CUBIC where it grows).
cv::Mat fit_to_cover(cv::Mat upscaled, cv::Size covered);

}  // namespace qex
