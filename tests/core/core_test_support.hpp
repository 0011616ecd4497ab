// SPDX-License-Identifier: GPL-3.0-or-later
// Small seeded inputs and an exact image comparison for the core tests.
#pragma once

#include <opencv2/core.hpp>

#include "core/frame_types.hpp"

namespace qex::test {

inline cv::Mat random_image(int h, int w, unsigned seed) {
    cv::Mat m(h, w, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

// Every displacement uniform in [-amplitude, amplitude).
inline FlowField random_flow(int h, int w, float amplitude, unsigned seed) {
    FlowField f({1, 4, h, w});
    cv::RNG rng(seed);
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(rng.uniform(-amplitude, amplitude));
    return f;
}

// Same size, type and every byte.
inline bool same_image(const cv::Mat& a, const cv::Mat& b) {
    return a.size == b.size && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

}  // namespace qex::test
