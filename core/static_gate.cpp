// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/static_gate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace qex {

// Finds what does not change between two frames and keeps it in place in a generated one.
// static_region_map compares the frames and widens the changed area; keep_static_still uses that
// map to edit the flow and mask before a warp. keep_unchanged_pixels instead repairs a finished
// picture, optionally limited by a map such as the one still_flow_map derives from a flow.
// edges_that_stay works apart from these, on gradients of grey frames. The estimate and the
// generated picture are modified in place.
cv::Mat static_region_map(const cv::Mat& lr0, const cv::Mat& lr1, const StaticGateSettings& settings) {
    if (lr0.size() != lr1.size() || lr0.type() != CV_8UC3 || lr1.type() != CV_8UC3)
        throw std::invalid_argument("static gate: two BGR images of one size are needed");
    cv::Mat diff;
    cv::absdiff(lr0, lr1, diff);
    // Largest difference over the three channels.
    cv::Mat largest = diff.reshape(1, diff.rows * diff.cols);
    // Each row of this matrix is one pixel and its columns are the three channels, so the maximum
    // per row is one value per pixel. Differences of 1, 0 and 3 give 3, which exceeds a tolerance
    // of 2.
    cv::reduce(largest, largest, 1, cv::REDUCE_MAX);
    largest = largest.reshape(1, diff.rows);
    cv::Mat changed = largest > settings.tolerance;
    if (settings.radius > 0) {
        // A radius of 1 gives a 3 x 3 square, so a changed diagonal neighbour also counts.
        const int k = 2 * settings.radius + 1;
        cv::dilate(changed, changed, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(k, k)));
    }
    cv::Mat still;
    cv::bitwise_not(changed, still);
    return still;
}

namespace {
constexpr float MOVING = 0.5f;  // pixels: a displacement beyond this is motion, not noise
}  // namespace

size_t keep_static_still(const cv::Mat& lr0, const cv::Mat& lr1, float timestep, FlowEstimate& estimate,
                         const StaticGateSettings& settings) {
    const int h = lr0.rows;
    const int w = lr0.cols;
    if (estimate.flow.size() != size_t(4) * h * w || estimate.mask.size() != size_t(h) * w)
        throw std::invalid_argument("static gate: flow and mask must have the frames' size");
    const cv::Mat still = static_region_map(lr0, lr1, settings);
    // Length of one flow plane. The four planes follow one another, so flow[k * n + i] is
    // displacement k of pixel i.
    const size_t n = size_t(h) * size_t(w);
    // Exactly 1 or 0, so the blend takes one frame unmixed. A timestep of 0.5 picks the second
    // frame, the same choice keep_unchanged_pixels makes.
    const float nearer = timestep < 0.5f ? 1.0f : 0.0f;
    size_t count = 0;
    float* flow = estimate.flow.data();
    float* mask = estimate.mask.data();
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = still.ptr<uint8_t>(y);
        for (int x = 0; x < w; ++x) {
            if (s[x] == 0) continue;
            const size_t i = size_t(y) * w + x;
            // A thin object that moves across an unchanged place (there in neither frame) is
            // kept: the estimate carries it through this pixel.
            if (settings.keep_moving && std::max({std::fabs(flow[i]), std::fabs(flow[n + i]), std::fabs(flow[2 * n + i]),
                          std::fabs(flow[3 * n + i])}) > MOVING)
                continue;
            flow[i] = flow[n + i] = flow[2 * n + i] = flow[3 * n + i] = 0.0f;
            mask[i] = nearer;
            ++count;
        }
    }
    return count;
}

void keep_unchanged_pixels(const cv::Mat& frame0, const cv::Mat& frame1, float timestep, cv::Mat& generated,
                           int tolerance, const cv::Mat& still) {
    if (frame0.size() != frame1.size() || generated.size() != frame0.size() || frame0.type() != CV_8UC3 ||
        frame1.type() != CV_8UC3 || generated.type() != CV_8UC3)
        throw std::invalid_argument("static pixels: three BGR images of one size are needed");
    const cv::Mat& nearer = timestep < 0.5f ? frame0 : frame1;
    if (!still.empty() && still.type() != CV_8UC1)
        throw std::invalid_argument("static pixels: the still map must be CV_8UC1");
    // One pass over the pixels; the still map is read at the nearest of its own pixels.
    const int h = frame0.rows, w = frame0.cols;
    std::vector<int> still_column;
    if (!still.empty()) {
        still_column.resize(size_t(w));
        // Rounds down, and x < w keeps the result below still.cols. With w = 1920 and a map 640
        // wide, column 5 reads 5 * 640 / 1920 = 1. The product is formed in 64 bits so that it
        // cannot overflow.
        for (int x = 0; x < w; ++x) still_column[size_t(x)] = int(int64_t(x) * still.cols / w);
    }
    for (int y = 0; y < h; ++y) {
        const uint8_t* a = frame0.ptr<uint8_t>(y);
        const uint8_t* b = frame1.ptr<uint8_t>(y);
        const uint8_t* n = nearer.ptr<uint8_t>(y);
        uint8_t* o = generated.ptr<uint8_t>(y);
        const uint8_t* s = still.empty() ? nullptr : still.ptr<uint8_t>(int(int64_t(y) * still.rows / h));
        for (int x = 0; x < w; ++x) {
            if (s != nullptr && s[still_column[size_t(x)]] == 0) continue;
            const int i = 3 * x;
            // Only the two input frames decide; what the generated picture holds at this pixel
            // plays no part.
            if (std::abs(a[i] - b[i]) > tolerance || std::abs(a[i + 1] - b[i + 1]) > tolerance ||
                std::abs(a[i + 2] - b[i + 2]) > tolerance)
                continue;
            o[i] = n[i];
            o[i + 1] = n[i + 1];
            o[i + 2] = n[i + 2];
        }
    }
}

cv::Mat edges_that_stay(const cv::Mat& grey0, const cv::Mat& grey1) {
    if (grey0.size() != grey1.size() || grey0.type() != CV_8UC1 || grey1.type() != CV_8UC1)
        throw std::invalid_argument("edges that stay: two grey images (CV_8UC1) of one size are needed");
    // 3 x 3 Sobel gradients in 16 bits (four times the grey step per pixel).
    constexpr int32_t STRONG = 4 * 48;  // a grey step of 48 levels per pixel: a text or panel edge
    cv::Mat gx0, gy0, gx1, gy1;
    // Signed 16-bit output keeps the direction of an edge, and the largest value, 4 * 255 = 1020,
    // fits.
    cv::Sobel(grey0, gx0, CV_16S, 1, 0, 3, 1, 0, cv::BORDER_REPLICATE);
    cv::Sobel(grey0, gy0, CV_16S, 0, 1, 3, 1, 0, cv::BORDER_REPLICATE);
    cv::Sobel(grey1, gx1, CV_16S, 1, 0, 3, 1, 0, cv::BORDER_REPLICATE);
    cv::Sobel(grey1, gy1, CV_16S, 0, 1, 3, 1, 0, cv::BORDER_REPLICATE);
    cv::Mat out(grey0.size(), CV_8UC1);
    for (int y = 0; y < grey0.rows; ++y) {
        const int16_t* ax = gx0.ptr<int16_t>(y);
        const int16_t* ay = gy0.ptr<int16_t>(y);
        const int16_t* bx = gx1.ptr<int16_t>(y);
        const int16_t* by = gy1.ptr<int16_t>(y);
        uint8_t* o = out.ptr<uint8_t>(y);
        for (int x = 0; x < grey0.cols; ++x) {
            const int32_t a2 = int32_t(ax[x]) * ax[x] + int32_t(ay[x]) * ay[x];
            const int32_t b2 = int32_t(bx[x]) * bx[x] + int32_t(by[x]) * by[x];
            const int32_t dx = int32_t(ax[x]) - bx[x], dy = int32_t(ay[x]) - by[x];
            // Lengths are compared squared, which avoids roots. Horizontal gradients of 200 and
            // 260 pass: 40000 exceeds 36864, and 25 * 3600 = 90000 is below 4 * 40000 = 160000.
            // With 300 instead of 260 the left side is 250000 and the pixel is dropped.
            const int32_t weaker = std::min(a2, b2);
            // Both strong, and the two gradients apart by less than 0.4 of the weaker one.
            o[x] = weaker > STRONG * STRONG && 25 * (dx * dx + dy * dy) < 4 * weaker ? 255 : 0;
        }
    }
    cv::dilate(out, out, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
    return out;
}

// Uses the same limit as keep_moving. On a flow that keep_static_still has already edited, the
// pixels it zeroed come out as 255 too.
cv::Mat still_flow_map(const FlowField& flow, int h, int w) {
    if (flow.size() != size_t(4) * h * w) throw std::invalid_argument("still flow map: flow of another size");
    const size_t n = size_t(h) * size_t(w);
    const float* f = flow.data();
    cv::Mat still(h, w, CV_8UC1);
    for (int y = 0; y < h; ++y) {
        uint8_t* s = still.ptr<uint8_t>(y);
        for (int x = 0; x < w; ++x) {
            const size_t i = size_t(y) * w + x;
            s[x] = std::max({std::fabs(f[i]), std::fabs(f[n + i]), std::fabs(f[2 * n + i]), std::fabs(f[3 * n + i])}) >
                           MOVING
                       ? 0
                       : 255;
        }
    }
    return still;
}

}  // namespace qex
