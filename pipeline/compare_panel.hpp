// SPDX-License-Identifier: GPL-3.0-or-later
// The 2 x 2 quality-comparison panel: the raw frame enlarged bilinearly and bicubically beside
// the upscaler's output and the latest generated frame, 1920 x 1080 in all.
#pragma once

#include <opencv2/core.hpp>

namespace qex {

// raw_bgr: the captured frame; in simulate mode it is first reduced to 960 x 540. upscaled_bgr:
// the upscaled frame (or the raw frame before the first one). interp_bgr: the latest generated
// frame, or nullptr before the first. Inputs are not changed; the panel is a new image.
cv::Mat build_compare_panel(const cv::Mat& raw_bgr, const cv::Mat& upscaled_bgr,
                            const cv::Mat* interp_bgr, bool simulate_mode);

}  // namespace qex
