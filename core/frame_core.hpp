// SPDX-License-Identifier: GPL-3.0-or-later
// The operation set through which every pipeline does its per-pixel work. TurboCore (native
// library or reference path) and VulkanCore (probe, then a TurboCore or the reference path)
// both offer it, so callers hold either one.
//
// Thread contract: preprocess, postprocess and is_duplicate use no context state and may run on
// any thread, also while a warp runs. warp, init_context and cleanup belong to one thread (the
// owner of the context); at most one warp at a time; cleanup only after every call returned.
#pragma once

#include "core/frame_types.hpp"
#include "core/reference_ops.hpp"

namespace qex {

class FrameCore {
public:
    virtual ~FrameCore() = default;

    // True when the implementation found its accelerated backend.
    virtual bool available() const = 0;

    virtual void init_context(int w, int h, int flow_w = FLOW_W, int flow_h = FLOW_H) = 0;
    virtual void cleanup() = 0;

    virtual RgbTensor preprocess(const cv::Mat& image) = 0;
    virtual cv::Mat postprocess(const Tensor& tensor) = 0;
    // The upscaler's phase planes (1 x 12 x h x w, see depth_to_space_x2) -> BgrImage 2h x 2w:
    // exactly postprocess of the shuffled picture. Same thread rules as postprocess.
    virtual cv::Mat postprocess_phases(const Tensor& phases) { return postprocess(depth_to_space_x2(phases)); }
    virtual cv::Mat warp(const cv::Mat& lr0, const cv::Mat& lr1, const FlowField& flow,
                         const BlendMask& mask, cv::Size output_size) = 0;
    // Warps frame0 and frame1 (full size, e.g. the two 960 x 540 upscaled frames) along a flow
    // field and mask of the flow size (e.g. 320 x 192): flow and mask are enlarged bilinearly to
    // the frames' size, the flow's values scaled by (frame width / flow width, frame height /
    // flow height), then both frames are warped and blended as in warp(). Returns a new image
    // of the frames' size. Same thread rules as warp().
    virtual cv::Mat warp_full(const cv::Mat& frame0, const cv::Mat& frame1, const FlowField& flow,
                              const BlendMask& mask) = 0;
    // warp_full, and in `disagreement` (CV_8UC1 of the frames' size) how far apart the two warped
    // frames are at each pixel: the sum over the channels of their absolute difference, clamped
    // to 255. Where the flow explains a pixel the two agree. This default warps with warp_full
    // and measures on the reference path; the cores with a native kernel do both in one pass.
    virtual cv::Mat warp_full_checked(const cv::Mat& frame0, const cv::Mat& frame1, const FlowField& flow,
                                      const BlendMask& mask, cv::Mat& disagreement) {
        cv::Mat out = warp_full(frame0, frame1, flow, mask);
        reference_warp_full(frame0, frame1, flow, mask, &disagreement);
        return out;
    }
    // True when img1 repeats img0 exactly (same size, every sample equal): what the capture
    // drops. A memory comparison that stops at the first difference, the same on every core.
    bool is_unchanged(const cv::Mat& img0, const cv::Mat& img1) const { return same_pixels(img0, img1); }
    virtual bool is_duplicate(const cv::Mat& img0, const cv::Mat& img1, int stride = 8,
                              int threshold = 5, double change_fraction = 0.01) = 0;
};

}  // namespace qex
