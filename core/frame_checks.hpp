// SPDX-License-Identifier: GPL-3.0-or-later
// Input checks shared by the reference operations and TurboCore: both read raw buffers, so a
// caller's wrong shape must become an OpenCV error rather than an out-of-bounds read.
#pragma once

#include "core/frame_types.hpp"

namespace qex {

// The image itself when it is a continuous three-channel 8-bit image, else a continuous copy.
cv::Mat continuous_bgr(const cv::Mat& image);

// (C, H, W) and the first element of a 1 x C x H x W or C x H x W tensor.
struct PlaneView {
    const float* data;
    int64_t channels;
    int64_t height;
    int64_t width;
};
PlaneView planes_of(const Tensor& tensor);

// The flow's size (width, height) after checking the flow (1 x 4 x h x w, at least one batch
// item), the mask (h x w as its last two dimensions) and that lr0 and lr1 are h x w. Throws
// std::invalid_argument naming what does not fit.
cv::Size checked_warp_size(const cv::Mat& lr0, const cv::Mat& lr1, const FlowField& flow,
                           const BlendMask& mask);

// The same checks of flow and mask for a warp at the frames' own size: frame0 and frame1 are
// three-channel 8-bit images of one size, not empty. Returns the flow's size; the frames' size
// is frame0.size().
cv::Size checked_warp_full_size(const cv::Mat& frame0, const cv::Mat& frame1, const FlowField& flow,
                                const BlendMask& mask);

}  // namespace qex
