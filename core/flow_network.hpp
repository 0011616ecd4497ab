// SPDX-License-Identifier: GPL-3.0-or-later
// NetworkFlow: the flow model (RIFE-style network at the frames' size) behind FlowEstimator.
// Inputs "img0", "img1" and "timestep" (a plane of t); outputs 0 (flow) and 1 (mask). The
// timestep plane of the last t is kept, so a caller that always asks for 0.5 builds it once.
#pragma once

#include <memory>

#include "core/flow_estimator.hpp"
#include "core/session_factory.hpp"

namespace qex {

class NetworkFlow : public FlowEstimator {
public:
    explicit NetworkFlow(std::shared_ptr<InferenceSession> session);

    FlowBackend backend() const override { return FlowBackend::Model; }
    std::string description() const override { return "flow network"; }
    bool reads_tensors() const override { return true; }
    std::vector<FlowEstimate> estimate_many(const FlowFrame& frame0, const FlowFrame& frame1,
                                            const std::vector<float>& timesteps) override;

    InferenceSession& session() { return *_session; }

private:
    const Tensor& plane_for(float t, int h, int w);

    std::shared_ptr<InferenceSession> _session;
    Tensor _plane;
    float _plane_t = 0.0f;
};

}  // namespace qex
