// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/frame_path.hpp"

#include <algorithm>

#include <opencv2/imgproc.hpp>

namespace qex {

// Translates path and upscaler choices to and from text, and works out the sizes and flow settings
// a frame gets. Parsers compare against the name functions, so each spelling is kept in one place.
// The captured size and covered area together decide whether a frame is enlarged, while the flow
// settings depend on the frame size and backend.
const char* frame_path_name(FramePath path) { return path == FramePath::Game ? "game" : "fixed"; }

std::optional<FramePath> parse_frame_path(const std::string& text) {
    for (const FramePath p : {FramePath::Game, FramePath::Fixed})
        if (text == frame_path_name(p)) return p;
    return std::nullopt;
}

std::vector<std::string> frame_path_names() { return {frame_path_name(FramePath::Game), frame_path_name(FramePath::Fixed)}; }

const char* upscaler_choice_name(UpscalerChoice choice) {
    switch (choice) {
        case UpscalerChoice::Full: return "full";
        case UpscalerChoice::Lite: return "lite";
        case UpscalerChoice::Auto: break;
    }
    return "auto";
}

std::optional<UpscalerChoice> parse_upscaler_choice(const std::string& text) {
    // A new choice must be added to this list too, or its name will not parse.
    for (const UpscalerChoice c : {UpscalerChoice::Auto, UpscalerChoice::Full, UpscalerChoice::Lite})
        if (text == upscaler_choice_name(c)) return c;
    return std::nullopt;
}

const char* upscaler_label(const std::string& in_use) {
    if (in_use == "full") return "full network";
    if (in_use == "lite") return "lite network (CPU)";
    if (in_use == "bicubic") return "bicubic enlargement";
    return "none";
}

const char* frame_path_label(FramePath path) { return path == FramePath::Game ? "game size" : "fixed 960x540"; }

cv::Size flow_size_for(cv::Size frame, FlowBackend backend) {
    if (backend != FlowBackend::Dis) return {FLOW_W, FLOW_H};
    if (frame.height < GAME_FLOW_MIN_ROWS) return frame;
    // Rounding up finds the smallest divisor, at least 2, that keeps the flow within the row
    // limit: 1080 rows give 1349 / 270 = 4, and 720 give 3.
    const int k = std::max(2, (frame.height + GAME_FLOW_MAX_ROWS - 1) / GAME_FLOW_MAX_ROWS);
    // Adding k / 2 rounds to nearest, so 1280 / 3 becomes 427; the floor of 1 keeps a very narrow
    // frame from getting zero width.
    return {std::max(1, (frame.width + k / 2) / k), std::max(1, (frame.height + k / 2) / k)};
}

int dis_finest_scale_on(FramePath path, cv::Size frame, FlowBackend backend) {
    if (path != FramePath::Game || backend != FlowBackend::Dis || frame.empty()) return -1;
    return dis_finest_scale_for(frame, flow_size_for(frame, backend));
}

int dis_patch_stride_on(FramePath path, cv::Size frame, FlowBackend backend) {
    if (path != FramePath::Game || backend != FlowBackend::Dis || frame.empty()) return -1;
    // Widened before multiplying so the product cannot overflow int. Exactly 1280 x 720 still gets
    // -1.
    return int64_t(frame.width) * frame.height > GAME_WIDE_PATCHES_ABOVE_PIXELS ? GAME_WIDE_PATCH_STRIDE : -1;
}

bool upscale_needed(cv::Size captured, cv::Size covered) {
    return !covered.empty() && (covered.width > captured.width || covered.height > captured.height);
}

cv::Size shown_size(cv::Size captured, cv::Size covered) {
    return upscale_needed(captured, covered) ? covered : captured;
}

cv::Mat fit_to_cover(cv::Mat upscaled, cv::Size covered) {
    if (covered.empty() || upscaled.size() == covered) return upscaled;
    // Both sides must fit for area averaging; if either one grows, cubic is used for both.
    const bool shrinks = covered.width <= upscaled.cols && covered.height <= upscaled.rows;
    cv::Mat fitted;
    cv::resize(upscaled, fitted, covered, 0.0, 0.0, shrinks ? cv::INTER_AREA : cv::INTER_CUBIC);
    return fitted;
}

}  // namespace qex
