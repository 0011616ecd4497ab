// SPDX-License-Identifier: GPL-3.0-or-later
// SceneChangeDetector: decides frame by frame whether a frame starts a new scene, so that the
// pipeline can skip warping across a hard cut. It compares the 64-bin grey histogram of each
// frame with that of the frame before (correlation); a cut is reported once, on the first frame
// of the new scene. Used on one thread; errors from OpenCV pass to the caller.
#pragma once

#include <opencv2/core.hpp>

namespace qex {

class SceneChangeDetector {
public:
    static constexpr int HISTOGRAM_BINS = 64;

    // A correlation strictly below `threshold` is a cut.
    explicit SceneChangeDetector(float threshold = 0.35f);

    float threshold() const { return _threshold; }

    // True when `frame` (a BGR image of any size) is a cut against the frame of the previous
    // call. The first frame after construction or reset() is never a cut.
    bool is_scene_change(const cv::Mat& frame);

    // Correlation computed by the last call that had a previous frame to compare with.
    double last_correlation() const { return _last_correlation; }

    // Forgets the previous frame.
    void reset();

private:
    float _threshold;
    cv::Mat _previous_histogram;  // 64 x 1 CV_32F, L2-normalised; empty when there is none
    double _last_correlation = 1.0;
};

}  // namespace qex
