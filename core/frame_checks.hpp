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

// The flow's size (width, height) after checking that lr0, lr1 and the mask match it.
cv::Size checked_warp_size(const cv::Mat& lr0, const cv::Mat& lr1, const FlowField& flow,
                           const BlendMask& mask);

}  // namespace qex
