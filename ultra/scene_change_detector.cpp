// SPDX-License-Identifier: GPL-3.0-or-later
#include "ultra/scene_change_detector.hpp"

#include <opencv2/imgproc.hpp>

namespace qex {

// Reduces each frame to a normalised grey histogram and correlates it with the one kept from the
// call before. The result depends on call order, so frames must arrive in sequence.
SceneChangeDetector::SceneChangeDetector(float threshold) : _threshold(threshold) {}

bool SceneChangeDetector::is_scene_change(const cv::Mat& frame) {
    cv::Mat grey;
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);

    // 64 bins over [0, 256): four grey levels per bin, counts as 32-bit floats.
    const int channels[] = {0};
    const int bins[] = {HISTOGRAM_BINS};
    const float range[] = {0.0f, 256.0f};
    const float* ranges[] = {range};
    cv::Mat histogram;
    cv::calcHist(&grey, 1, channels, cv::Mat(), histogram, 1, bins, ranges);
    cv::normalize(histogram, histogram);  // NORM_L2, scale 1

    if (_previous_histogram.empty()) {
        // With nothing to compare, the frame only becomes the baseline and _last_correlation keeps
        // its old value.
        _previous_histogram = histogram;
        return false;
    }
    _last_correlation = cv::compareHist(_previous_histogram, histogram, cv::HISTCMP_CORREL);
    // Stored after a cut too, so the next frame is compared within the new scene.
    _previous_histogram = histogram;
    return _last_correlation < _threshold;
}

void SceneChangeDetector::reset() {
    _previous_histogram.release();
}

}  // namespace qex
