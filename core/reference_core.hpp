// SPDX-License-Identifier: GPL-3.0-or-later
// ReferenceCore: the FrameCore whose every operation is the reference operation. It is what a
// core falls back to when the native library cannot be used, chosen once where that is decided.
// Stateless: it has no context, and init_context and cleanup do nothing.
#pragma once

#include "core/frame_core.hpp"

namespace qex {

class ReferenceCore final : public FrameCore {
public:
    bool available() const override { return false; }  // no accelerated backend

    void init_context(int, int, int = FLOW_W, int = FLOW_H) override {}
    void cleanup() override {}

    RgbTensor preprocess(const cv::Mat& image) override { return reference_preprocess(image); }
    cv::Mat postprocess(const Tensor& tensor) override { return reference_postprocess(tensor); }
    cv::Mat postprocess_phases(const Tensor& phases) override { return reference_postprocess_phases(phases); }
    cv::Mat warp(const cv::Mat& lr0, const cv::Mat& lr1, const FlowField& flow, const BlendMask& mask,
                 cv::Size output_size) override {
        return reference_warp(lr0, lr1, flow, mask, output_size);
    }
    cv::Mat warp_full(const cv::Mat& frame0, const cv::Mat& frame1, const FlowField& flow,
                      const BlendMask& mask) override {
        return reference_warp_full(frame0, frame1, flow, mask);
    }
    cv::Mat warp_full_checked(const cv::Mat& frame0, const cv::Mat& frame1, const FlowField& flow,
                              const BlendMask& mask, cv::Mat& disagreement) override {
        return reference_warp_full(frame0, frame1, flow, mask, &disagreement);
    }
    bool is_duplicate(const cv::Mat& img0, const cv::Mat& img1, int stride = 8, int threshold = 5,
                      double change_fraction = 0.01) override {
        return reference_dedup(img0, img1, stride, threshold, change_fraction);
    }
};

}  // namespace qex
