// SPDX-License-Identifier: GPL-3.0-or-later
// DelegatingCore: a FrameCore that hands every operation to the core it chose once, at
// construction (a derived class sets _ops before its constructor returns). TurboCore and
// VulkanCore are such choosers; what they offer beyond the operations is their own.
#pragma once

#include <memory>

#include "core/frame_core.hpp"
#include "core/reference_core.hpp"

namespace qex {

class DelegatingCore : public FrameCore {
public:
    void init_context(int w, int h, int flow_w = FLOW_W, int flow_h = FLOW_H) override {
        _ops->init_context(w, h, flow_w, flow_h);
    }
    void cleanup() override { _ops->cleanup(); }

    RgbTensor preprocess(const cv::Mat& image) override { return _ops->preprocess(image); }
    cv::Mat postprocess(const Tensor& tensor) override { return _ops->postprocess(tensor); }
    cv::Mat postprocess_phases(const Tensor& phases) override { return _ops->postprocess_phases(phases); }
    cv::Mat warp(const cv::Mat& lr0, const cv::Mat& lr1, const FlowField& flow,
                 const BlendMask& mask, cv::Size output_size) override {
        return _ops->warp(lr0, lr1, flow, mask, output_size);
    }
    cv::Mat warp_full(const cv::Mat& frame0, const cv::Mat& frame1, const FlowField& flow,
                      const BlendMask& mask) override {
        return _ops->warp_full(frame0, frame1, flow, mask);
    }
    cv::Mat warp_full_checked(const cv::Mat& frame0, const cv::Mat& frame1, const FlowField& flow,
                              const BlendMask& mask, cv::Mat& disagreement) override {
        return _ops->warp_full_checked(frame0, frame1, flow, mask, disagreement);
    }
    bool is_duplicate(const cv::Mat& img0, const cv::Mat& img1, int stride = 8, int threshold = 5,
                      double change_fraction = 0.01) override {
        return _ops->is_duplicate(img0, img1, stride, threshold, change_fraction);
    }

protected:
    // The reference operations until a derived class chooses otherwise; never null.
    std::unique_ptr<FrameCore> _ops = std::make_unique<ReferenceCore>();
};

}  // namespace qex
