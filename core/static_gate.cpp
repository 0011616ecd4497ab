// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/static_gate.hpp"

#include <stdexcept>

#include <opencv2/imgproc.hpp>

namespace qex {

cv::Mat static_region_map(const cv::Mat& lr0, const cv::Mat& lr1, const StaticGateSettings& settings) {
    if (lr0.size() != lr1.size() || lr0.type() != CV_8UC3 || lr1.type() != CV_8UC3)
        throw std::invalid_argument("static gate: two BGR images of one size are needed");
    cv::Mat diff;
    cv::absdiff(lr0, lr1, diff);
    // Largest difference over the three channels.
    cv::Mat largest = diff.reshape(1, diff.rows * diff.cols);
    cv::reduce(largest, largest, 1, cv::REDUCE_MAX);
    largest = largest.reshape(1, diff.rows);
    cv::Mat changed = largest > settings.tolerance;
    if (settings.radius > 0) {
        const int k = 2 * settings.radius + 1;
        cv::dilate(changed, changed, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(k, k)));
    }
    cv::Mat still;
    cv::bitwise_not(changed, still);
    return still;
}

size_t keep_static_still(const cv::Mat& lr0, const cv::Mat& lr1, float timestep, FlowEstimate& estimate,
                         const StaticGateSettings& settings) {
    const int h = lr0.rows;
    const int w = lr0.cols;
    if (estimate.flow.size() != size_t(4) * h * w || estimate.mask.size() != size_t(h) * w)
        throw std::invalid_argument("static gate: flow and mask must have the frames' size");
    const cv::Mat still = static_region_map(lr0, lr1, settings);
    const size_t n = size_t(h) * size_t(w);
    const float nearer = timestep < 0.5f ? 1.0f : 0.0f;
    size_t count = 0;
    float* flow = estimate.flow.data();
    float* mask = estimate.mask.data();
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = still.ptr<uint8_t>(y);
        for (int x = 0; x < w; ++x) {
            if (s[x] == 0) continue;
            const size_t i = size_t(y) * w + x;
            flow[i] = flow[n + i] = flow[2 * n + i] = flow[3 * n + i] = 0.0f;
            mask[i] = nearer;
            ++count;
        }
    }
    return count;
}

void keep_unchanged_pixels(const cv::Mat& frame0, const cv::Mat& frame1, float timestep, cv::Mat& generated,
                           int tolerance) {
    if (frame0.size() != frame1.size() || generated.size() != frame0.size() || frame0.type() != CV_8UC3 ||
        frame1.type() != CV_8UC3 || generated.type() != CV_8UC3)
        throw std::invalid_argument("static pixels: three BGR images of one size are needed");
    const cv::Mat& nearer = timestep < 0.5f ? frame0 : frame1;
    // Three vectorised passes: about 1 ms on one core for a 960 x 540 frame.
    cv::Mat diff, unchanged;
    cv::absdiff(frame0, frame1, diff);
    cv::inRange(diff, cv::Scalar::all(0), cv::Scalar::all(tolerance), unchanged);
    nearer.copyTo(generated, unchanged);
}

}  // namespace qex
