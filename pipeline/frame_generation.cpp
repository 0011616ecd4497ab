// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/frame_generation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "core/static_gate.hpp"

namespace qex {

namespace {

// How far apart the two frames are at each pixel left in place: the sum over the channels of
// their absolute difference, at most 255 (CV_8UC1), the same measure the checked warp gives for
// the two warped frames.
cv::Mat apart_in_place(const cv::Mat& frame0, const cv::Mat& frame1) {
    cv::Mat diff;
    cv::absdiff(frame0, frame1, diff);
    cv::Mat sum;
    cv::transform(diff, sum, cv::Matx13f(1.0f, 1.0f, 1.0f));
    return sum;
}

// Edges that stay put in both frames (edges_that_stay on their grey images), grown by `grow`
// pixels. Frames of more than 720 rows are looked at in half their size (the cost stays that of
// a 1280 x 720 frame; a text or panel edge is as strong there).
cv::Mat structure_that_stays(const cv::Mat& frame0, const cv::Mat& frame1, int grow) {
    constexpr int FULL_ROWS = 720;
    const bool halve = frame0.rows > FULL_ROWS;
    cv::Mat grey[2];
    const cv::Mat* frames[2] = {&frame0, &frame1};
    for (int k = 0; k < 2; ++k) {
        if (halve) {
            cv::Mat small;
            cv::resize(*frames[k], small, cv::Size((frame0.cols + 1) / 2, (frame0.rows + 1) / 2), 0, 0, cv::INTER_AREA);
            cv::cvtColor(small, grey[k], cv::COLOR_BGR2GRAY);
        } else {
            cv::cvtColor(*frames[k], grey[k], cv::COLOR_BGR2GRAY);
        }
    }
    cv::Mat structure = edges_that_stay(grey[0], grey[1]);
    if (halve) cv::resize(structure, structure, frame0.size(), 0, 0, cv::INTER_NEAREST);
    cv::dilate(structure, structure, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * grow + 1, 2 * grow + 1)));
    return structure;
}

// The pixel of a grid of `small` pixels nearest to pixel i of a grid of `big` pixels (centres
// aligned), as the warp's enlargement of its flow places them.
int nearest(int i, int big, int small) {
    const int at = int((double(i) + 0.5) * double(small) / double(big));
    return std::clamp(at, 0, small - 1);
}

// Content that stays put hides what moves behind it. A pixel that changes between the two frames
// whose two warped samples both fall on still content (the same in both frames, near edges that
// stay: an icon panel, a counter's box), and whose warped value is unlike what either frame shows
// there, has been filled with that content dragged along by the motion of what lies behind it: a
// gap between two icons narrower than the motion, a map's edge under a bar. Neither frame shows
// what lies there at time t, so the pixel is blended in place, as blending would show it. Not
// where the value is like one of the frames' there (a flat moving object's inside is the same in
// both frames too, and its edge shows it in one of them), and only near edges that stay (flat
// unchanged areas say nothing). `structure` is structure_that_stays of the two frames.
//
// For the cost, nearness is judged in blocks of 8 x 8 pixels: a sample counts as near edges that
// stay when its block or a neighbouring one holds such an edge, and only pixels within reach of
// those blocks are looked at. Where a sample falls is read from the flow's nearest pixel.
void blend_what_still_content_hides(const cv::Mat& frame0, const cv::Mat& frame1, const FlowField& flow,
                                    const cv::Mat& structure, float t, cv::Mat& generated) {
    constexpr int TOLERANCE = 2;  // per channel: the same in both frames (as keep_unchanged_pixels)
    constexpr int UNLIKE = 30;    // summed over the channels: unlike both frames' values
    constexpr int BLOCK = 8;
    const int h = frame0.rows, w = frame0.cols;
    const int fh = int(flow.shape().at(2)), fw = int(flow.shape().at(3));
    const cv::Size blocks((w + BLOCK - 1) / BLOCK, (h + BLOCK - 1) / BLOCK);
    cv::Mat edge_blocks;
    cv::resize(structure, edge_blocks, blocks, 0, 0, cv::INTER_AREA);
    edge_blocks = edge_blocks > 0;
    if (cv::countNonZero(edge_blocks) == 0) return;
    cv::Mat near_edges, in_reach;
    cv::dilate(edge_blocks, near_edges, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
    // Motions of up to a twentieth of the frame's height to either side (27 pixels at 540 rows).
    const int reach = (std::max(8, h / 20) + BLOCK - 1) / BLOCK + 1;
    cv::dilate(edge_blocks, in_reach, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * reach + 1, 2 * reach + 1)));

    const size_t n = size_t(fh) * size_t(fw);
    const float scale_x = float(double(w) / fw), scale_y = float(double(h) / fh);
    std::vector<int> columns(static_cast<size_t>(w));
    for (int x = 0; x < w; ++x) columns[size_t(x)] = nearest(x, w, fw);
    const float* f = flow.data();
    const auto still_at = [&](float x, float y) {
        const int xi = int(std::clamp(x, 0.0f, float(w - 1)) + 0.5f), yi = int(std::clamp(y, 0.0f, float(h - 1)) + 0.5f);
        if (near_edges.ptr<uint8_t>(yi / BLOCK)[xi / BLOCK] == 0) return false;
        const uint8_t* p = frame0.ptr<uint8_t>(yi) + 3 * xi;
        const uint8_t* q = frame1.ptr<uint8_t>(yi) + 3 * xi;
        return std::abs(p[0] - q[0]) <= TOLERANCE && std::abs(p[1] - q[1]) <= TOLERANCE &&
               std::abs(p[2] - q[2]) <= TOLERANCE;
    };
    const auto apart = [](const uint8_t* p, const uint8_t* q) {
        return std::abs(p[0] - q[0]) + std::abs(p[1] - q[1]) + std::abs(p[2] - q[2]);
    };
    std::vector<bool> row_in_reach(static_cast<size_t>(in_reach.rows));
    for (int r = 0; r < in_reach.rows; ++r) row_in_reach[size_t(r)] = cv::countNonZero(in_reach.row(r)) > 0;
    // Rows are independent: each writes only its own pixels.
    cv::parallel_for_(cv::Range(0, h), [&](const cv::Range& rows) {
        std::vector<uint8_t> candidate(static_cast<size_t>(w));
        for (int y = rows.start; y < rows.end; ++y) {
            const uint8_t* a = frame0.ptr<uint8_t>(y);
            const uint8_t* b = frame1.ptr<uint8_t>(y);
            uint8_t* o = generated.ptr<uint8_t>(y);
            const uint8_t* reached = in_reach.ptr<uint8_t>(y / BLOCK);
            if (!row_in_reach[size_t(y / BLOCK)]) continue;
            const size_t row = size_t(nearest(y, h, fh)) * size_t(fw);
            // Changed, and unlike both frames: a pass without branches first.
            for (int x = 0; x < w; ++x) {
                const int i = 3 * x;
                candidate[size_t(x)] = uint8_t((apart(a + i, b + i) > TOLERANCE) & (apart(o + i, a + i) > UNLIKE) &
                                               (apart(o + i, b + i) > UNLIKE));
            }
            for (int x = 0; x < w; ++x) {
                if (candidate[size_t(x)] == 0 || reached[x / BLOCK] == 0) continue;
                const int i = 3 * x;
                const size_t at = row + size_t(columns[size_t(x)]);
                if (!still_at(float(x) + f[at] * scale_x, float(y) + f[n + at] * scale_y) ||
                    !still_at(float(x) + f[2 * n + at] * scale_x, float(y) + f[3 * n + at] * scale_y))
                    continue;
                for (int c = 0; c < 3; ++c)
                    o[i + c] = cv::saturate_cast<uint8_t>(float(a[i + c]) * (1.0f - t) + float(b[i + c]) * t);
            }
        }
    });
}

}  // namespace

cv::Mat synthesize_frame(FrameCore& core, const cv::Mat& frame0, const cv::Mat& frame1, const FlowField& flow,
                         const BlendMask& mask, float t) {
    cv::Mat warped_apart;
    cv::Mat generated = core.warp_full_checked(frame0, frame1, flow, mask, warped_apart);
    // Near edges that are at the same place in both frames, where the two frames left in place
    // agree better than the two warped ones over a small neighbourhood, the warp has moved
    // something that stays put (HUD text and counters, a crosshair, a panel's frame over moving
    // content): those pixels are blended in place. Only near such edges: a place that is the
    // same in both frames because a thin object crosses it (there in neither) is explained as
    // well by leaving it, and must not be. The neighbourhood (5 x 5) keeps single noisy pixels
    // from deciding, and a margin of 2 levels per channel keeps the warp where both explain the
    // pixel alike. Only bands of rows with such edges are looked at (HUDs cover little of a
    // frame).
    constexpr int REGION = 5;
    constexpr double MARGIN = 6.0;  // summed over three channels
    constexpr int BAND = 32;        // rows
    const cv::Mat structure = structure_that_stays(frame0, frame1, REGION / 2);
    if (int64_t(frame0.cols) * frame0.rows <= STILL_CONTENT_PASS_MAX_PIXELS)
        blend_what_still_content_hides(frame0, frame1, flow, structure, t, generated);
    cv::Mat in_place;
    for (int y0 = 0; y0 < frame0.rows; y0 += BAND) {
        const cv::Rect band(0, y0, frame0.cols, std::min(BAND, frame0.rows - y0));
        if (cv::countNonZero(structure(band)) == 0) continue;
        // The band with the rows its neighbourhoods reach.
        const int top = std::max(0, y0 - REGION / 2);
        const int bottom = std::min(frame0.rows, band.y + band.height + REGION / 2);
        const cv::Rect reach(0, top, frame0.cols, bottom - top);
        const cv::Rect inner(0, band.y - top, band.width, band.height);
        cv::Mat in_place_apart = apart_in_place(frame0(reach), frame1(reach));
        cv::Mat warped_band;
        cv::blur(in_place_apart, in_place_apart, cv::Size(REGION, REGION), cv::Point(-1, -1), cv::BORDER_REPLICATE);
        cv::blur(warped_apart(reach), warped_band, cv::Size(REGION, REGION), cv::Point(-1, -1), cv::BORDER_REPLICATE);
        cv::add(in_place_apart, cv::Scalar(MARGIN), in_place_apart);
        cv::Mat stays_put;
        cv::compare(in_place_apart(inner), warped_band(inner), stays_put, cv::CMP_LT);
        cv::bitwise_and(stays_put, structure(band), stays_put);
        if (cv::countNonZero(stays_put) == 0) continue;
        cv::addWeighted(frame0(band), 1.0 - t, frame1(band), t, 0.0, in_place);
        cv::Mat out = generated(band);
        in_place.copyTo(out, stays_put);
    }
    const int h = int(flow.shape().at(2)), w = int(flow.shape().at(3));
    keep_unchanged_pixels(frame0, frame1, t, generated, StaticGateSettings{}.tolerance, still_flow_map(flow, h, w));
    return generated;
}

cv::Mat generate_frame(FrameCore& core, const AIResult& result, bool at_display) {
    return generate_frame(core, result, FlowStep{0.5, result.flow, result.mask, {}}, at_display);
}

cv::Mat generate_frame(FrameCore& core, const AIResult& result, const FlowStep& step, bool at_display) {
    if (at_display)
        return synthesize_frame(core, *result.upscaled0, *result.upscaled1, *step.flow, *step.mask, float(step.t));
    return core.warp(*result.lr0, *result.lr1, *step.flow, *step.mask, cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H));
}

}  // namespace qex
