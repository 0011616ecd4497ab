// SPDX-License-Identifier: GPL-3.0-or-later
// Reducing an image by averaging the source pixels each destination pixel covers: OpenCV's
// INTER_AREA, with the same bytes. The reduction the pipeline makes of every captured frame in
// simulate mode (1280 x 720 to 960 x 540, three pixels from four in each direction) has a path
// of its own here: OpenCV takes its general, non-integer-ratio path there, several times slower
// than the exact quarter weights below (README, "Performance on two cores"). Every other ratio
// goes to cv::resize.
#pragma once

#include <opencv2/core.hpp>

namespace qex {

// `src` reduced to `size` (width, height) as cv::resize with INTER_AREA makes it. Any type
// cv::resize takes; the 4:3 path is for continuous or strided CV_8UC3 images.
cv::Mat reduce_area(const cv::Mat& src, cv::Size size);

// True when the 4:3 path serves this reduction: CV_8UC3, destination exactly three quarters of
// the source in both directions.
bool reduces_by_three_quarters(const cv::Mat& src, cv::Size size);

}  // namespace qex
