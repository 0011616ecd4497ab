// SPDX-License-Identifier: GPL-3.0-or-later
// HybridFlow: OpenCV's DIS optical flow refined by a small network, behind FlowEstimator. DIS
// (the fine setting, both directions; the refinement file is trained on its flows) gives the backward flows of the frame at time t; both frames are
// warped by them with the program's warp (bilinear, replicated border) and converted like any
// frame; the refinement model takes the two warped frames, the timestep plane and the DIS flows
// ("warp0", "warp1", "timestep", "flow_init") and returns corrected flows and the blend mask
// ("flow", "mask"), the same contract as every backend. The warp runs here and not inside the
// model: the runtime's GridSample on the CPU costs more than all of the model's convolutions.
#pragma once

#include <memory>

#include "core/flow_dis.hpp"
#include "core/flow_estimator.hpp"
#include "core/session_factory.hpp"

namespace qex {

class HybridFlow : public FlowEstimator {
public:
    explicit HybridFlow(std::shared_ptr<InferenceSession> session);

    FlowBackend backend() const override { return FlowBackend::Hybrid; }
    std::string description() const override { return "DIS optical flow (fine) refined by a network"; }
    bool reads_tensors() const override { return false; }
    std::vector<FlowEstimate> estimate_many(const FlowFrame& frame0, const FlowFrame& frame1,
                                            const std::vector<float>& timesteps) override;

private:
    std::shared_ptr<InferenceSession> _session;
    DisFlow _dis;
};

// `image` (8-bit BGR) read at (x + fx, y + fy) for every pixel, fx and fy being planes `plane`
// and `plane + 1` of `flow` (1 x 4 x h x w): bilinear, replicated border, pixel centres at
// integer coordinates.
cv::Mat warp_by_flow(const cv::Mat& image, const FlowField& flow, int plane);

}  // namespace qex
