// SPDX-License-Identifier: GPL-3.0-or-later
// RunFigures: the live figures of a real-time run, one record for everyone who shows them. The
// driver produces it (QEXv4Pipeline::live_figures), the HUD and the live line print it, the
// status stream writes it for a supervising program (status_line, under its own keys) and reads
// it back (figures_of), and the control panel shows it, for the demonstration engine's run too.
#pragma once

#include <cstdint>
#include <string>

namespace qex {

struct RunFigures {
    bool generating = true;         // generated frames not paused by the user
    bool simulate_mode = true;      // frames stand for game frames reduced to 960 x 540
    bool game_size = false;         // the frame path at the game's own size (else the fixed one)
    // Game path: what enlarged the last upscaled frame ("full", "lite", "bicubic"); empty while
    // frames are shown at their own size.
    std::string upscaler{};
    bool native_available = false;  // the native library is loaded
    double shown_fps = 0.0;         // frames shown per second, real and generated
    double game_fps = 0.0;          // estimated game rate (status key input_fps)
    double distinct_fps = 0.0;      // pictures per second that differ from the one before (output_fps)
    double upscale_ms = 0.0;        // the worker's upscale of one frame, recent mean
    double flow_ms = 0.0;           // its flow of one pair, recent mean
    double warp_ms = 0.0;           // one generated frame's warp, recent mean
    // Percentage of generated frames shown on time (within a small share of a frame interval of
    // their target); 100 before any was shown.
    double hit_rate = 100.0;
    int multiplier = 2;             // real plus generated frames per game frame in effect
    double cache_rate = 0.0;        // percent of frames whose predecessor's upscale was re-used
    double latency_ms = 0.0;        // capture to real frame on screen: median of recent frames
    double latency_p90_ms = 0.0;    // and their 90th percentile
    int64_t generated = 0;          // generated frames shown since the run began
};

}  // namespace qex
