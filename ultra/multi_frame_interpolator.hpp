// SPDX-License-Identifier: GPL-3.0-or-later
// MultiFrameInterpolator: asks a flow backend for several timesteps between the same two frames,
// which 3x and 4x frame multiplication needs. Over the flow model's session that is one full
// model run per intermediate frame, nothing shared between runs; a FlowEstimator given instead
// (DIS, for instance) may share work between the timesteps. The session or estimator is
// borrowed and must outlive the interpolator; it is used on the caller's thread only. Backend
// errors pass to the caller unchanged.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "core/flow_estimator.hpp"
#include "core/frame_types.hpp"
#include "core/session_factory.hpp"

namespace qex {

class MultiFrameInterpolator {
public:
    // The requested multiplier is clamped to [2, 4].
    explicit MultiFrameInterpolator(InferenceSession& rife, int multiplier = 2);
    explicit MultiFrameInterpolator(FlowEstimator& flow, int multiplier = 2);

    // (i + 1) / multiplier for i = 0 .. multiplier - 2, rounded to four decimals (ties to even):
    // 2 -> {0.5}; 3 -> {0.3333, 0.6667}; 4 -> {0.25, 0.5, 0.75}.
    static std::vector<double> timesteps_for(int multiplier);

    int multiplier() const { return _multiplier; }
    const std::vector<double>& timesteps() const { return _timesteps; }
    int num_intermediate() const { return static_cast<int>(_timesteps.size()); }

    // One (flow, mask) pair per timestep, in increasing time order. img0 and img1 are 1 x 3 x H x W
    // tensors at the flow model's resolution; each timestep enters the model as a 1 x 1 x H x W
    // plane of its single-precision value.
    std::vector<std::pair<FlowField, BlendMask>> interpolate(const RgbTensor& img0,
                                                             const RgbTensor& img1);
    // The same for a backend that reads the images (the low-resolution frames of the tensors).
    std::vector<std::pair<FlowField, BlendMask>> interpolate(const FlowFrame& frame0, const FlowFrame& frame1);

private:
    std::unique_ptr<FlowEstimator> _own_flow;  // the model's estimator when built over a session
    FlowEstimator& _flow;
    int _multiplier;
    std::vector<double> _timesteps;
};

}  // namespace qex
