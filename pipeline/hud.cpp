// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/hud.hpp"

#include <opencv2/imgproc.hpp>

#include "core/text_format.hpp"

namespace qex {

namespace {

// Turns one set of run figures into text and colour: the two HUD lines, the one-line live report
// and the labels of the per-pixel path. draw_hud builds both lines and paints them into the frame,
// while the text and colour functions only return values. A pause changes the status, the colour
// and the multiplier together, so what is shown stays consistent.
const cv::Scalar BLACK(0, 0, 0);
const cv::Scalar LIGHT_GREY(200, 200, 200);

// While generation is paused only real frames are shown, whatever multiplier is set.
int shown_multiplier(const RunFigures& f) { return f.generating ? f.multiplier : 1; }

}  // namespace

std::string accel_tag(bool native_available) { return native_available ? "TURBO" : "REF"; }

std::string accel_label(bool native_available) {
    return native_available ? "TURBO (DLL)" : "REFERENCE (array math)";
}

// On the fixed path in simulate mode, with the native library and a generated frame, this gives
// for example "QEX v4 [SIM] [TURBO] [GEN] | 120fps (60 game) | 58 distinct x2". While paused,
// is_interp has no effect and the multiplier reads x1.
std::string hud_line1(const RunFigures& f, bool is_interp) {
    std::string status;
    if (!f.generating) status = "QEX OFF";
    else {
        // On the game path the tag says which network doubles frames, where one does.
        const std::string path = f.game_size ? (f.upscaler.empty() ? "GAME SIZE" : "GAME SIZE x2 " + f.upscaler)
                                             : f.simulate_mode ? "SIM" : "REAL";
        status = "QEX v4 [" + path + "] [" + accel_tag(f.native_available) + "]";
        if (is_interp) status += " [GEN]";
    }
    return status + strprintf(" | %.0ffps (%.0f game) | %.0f distinct x%d", f.shown_fps, f.game_fps,
                           f.distinct_fps, shown_multiplier(f));
}

// The two rates are printed unscaled, so they must already be percentages: 0.85 would show as 1%.
// Times are rounded to whole milliseconds, so 0.4 shows as 0ms.
std::string hud_line2(const RunFigures& f) {
    return strprintf("espcn %.0fms | rife %.0fms | warp %.0fms | hit %.0f%% | cache %.0f%% | latency %.0f/%.0fms",
                  f.upscale_ms, f.flow_ms, f.warp_ms, f.hit_rate, f.cache_rate, f.latency_ms, f.latency_p90_ms);
}

std::string live_stats_text(const RunFigures& f) {
    return strprintf("%.0ffps (%.0f game) | %.0f distinct x%d | espcn %.0fms rife %.0fms warp %.0fms | hit %.0f%% | "
                  "cache %.0f%% | latency %.0f/%.0fms",
                  f.shown_fps, f.game_fps, f.distinct_fps, shown_multiplier(f), f.upscale_ms, f.flow_ms, f.warp_ms,
                  f.hit_rate, f.cache_rate, f.latency_ms, f.latency_p90_ms);
}

cv::Scalar hud_status_colour(const RunFigures& f, bool is_interp) {
    // Tested before is_interp, so a pause decides the colour even for a generated frame, as it
    // does for the text.
    if (!f.generating) return cv::Scalar(0, 0, 200);
    if (is_interp) return cv::Scalar(0, 220, 220);
    return cv::Scalar(0, 220, 0);
}

void draw_hud(cv::Mat& frame, const RunFigures& f, bool is_interp) {
    const std::string line1 = hud_line1(f, is_interp);
    const std::string line2 = hud_line2(f);
    const int font = cv::FONT_HERSHEY_SIMPLEX;
    // Each line is drawn twice: a thick black copy one pixel right and down, then the thin
    // coloured text. In the reverse order the shadow would cover the text.
    cv::putText(frame, line1, cv::Point(11, 26), font, 0.5, BLACK, 3);
    cv::putText(frame, line1, cv::Point(10, 25), font, 0.5, hud_status_colour(f, is_interp), 1);
    cv::putText(frame, line2, cv::Point(11, 48), font, 0.4, BLACK, 3);
    cv::putText(frame, line2, cv::Point(10, 47), font, 0.4, LIGHT_GREY, 1);
}

}  // namespace qex
