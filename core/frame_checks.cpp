// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/frame_checks.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qex {

// Checks images and tensors before their raw buffers are read, and returns what the reader needs:
// a gapless image, a plane view or the flow's size. Both warp checks share checked_flow_and_mask
// and differ in what they ask of the frames. The CV_Assert checks raise OpenCV's error, the warp
// checks std::invalid_argument through refuse.
cv::Mat continuous_bgr(const cv::Mat& image) {
    CV_Assert(image.type() == CV_8UC3);
    // A continuous image comes back sharing the caller's pixels; a view with gaps between its rows
    // is cloned.
    return image.isContinuous() ? image : image.clone();
}

PlaneView planes_of(const Tensor& tensor) {
    CV_Assert(tensor.rank() == 4 || tensor.rank() == 3);
    const size_t first = tensor.rank() == 4 ? 1 : 0;
    CV_Assert(tensor.rank() == 3 || tensor.dim(0) >= 1);
    // The view owns nothing, so the tensor must outlive it.
    return PlaneView{tensor.data(), tensor.dim(first), tensor.dim(first + 1), tensor.dim(first + 2)};
}

namespace {

std::string shape_text(const Tensor& t) {
    std::string text;
    for (size_t i = 0; i < t.rank(); ++i) text += (i ? " x " : "") + std::to_string(t.dim(i));
    return text.empty() ? "no shape" : text;
}

[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument("warp: " + what); }

// The flow's size after checking the flow's and the mask's shapes against each other.
cv::Size checked_flow_and_mask(const FlowField& flow, const BlendMask& mask) {
    // The rank is tested first because dim() throws out_of_range past the shape; the upper limits
    // keep the casts to int below exact.
    if (flow.rank() != 4 || flow.dim(0) < 1 || flow.dim(1) != 4 || flow.dim(2) < 1 || flow.dim(3) < 1 ||
        flow.dim(2) > INT32_MAX || flow.dim(3) > INT32_MAX)
        refuse("the flow must be 1 x 4 x h x w, not " + shape_text(flow));
    const int64_t h = flow.dim(2);
    const int64_t w = flow.dim(3);
    const size_t r = mask.rank();
    // Dimensions are compared from the end, so h x w and 1 x 1 x h x w both pass. The element
    // count catches a zero in front: 0 x 1 x h x w ends in the right sizes but holds nothing.
    if (r < 2 || mask.dim(r - 2) != h || mask.dim(r - 1) != w || mask.size() < static_cast<size_t>(h * w))
        refuse("the mask (" + shape_text(mask) + ") does not match the flow (" + shape_text(flow) + ")");
    return cv::Size(static_cast<int>(w), static_cast<int>(h));
}

}  // namespace

cv::Size checked_warp_size(const cv::Mat& lr0, const cv::Mat& lr1, const FlowField& flow,
                           const BlendMask& mask) {
    const cv::Size size = checked_flow_and_mask(flow, mask);
    if (lr0.size() != size || lr1.size() != size)
        refuse("the frames must have the flow's size " + std::to_string(size.width) + " x " +
               std::to_string(size.height));
    return size;
}

cv::Size checked_warp_full_size(const cv::Mat& frame0, const cv::Mat& frame1, const FlowField& flow,
                                const BlendMask& mask) {
    const cv::Size size = checked_flow_and_mask(flow, mask);
    if (frame0.type() != CV_8UC3 || frame1.type() != CV_8UC3) refuse("the frames must be 8-bit BGR images");
    // Testing frame0 for emptiness is enough, since frame1 must have the same size.
    if (frame0.empty() || frame0.size() != frame1.size()) refuse("the two frames must have one size, not empty");
    return size;
}

}  // namespace qex
