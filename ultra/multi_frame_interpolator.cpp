// SPDX-License-Identifier: GPL-3.0-or-later
#include "ultra/multi_frame_interpolator.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/flow_network.hpp"

namespace qex {

// Holds a fixed list of timesteps and hands it, with two frames, to one flow estimator in a single
// call. This constructor wraps the borrowed session in an estimator of its own; the empty deleter
// keeps the shared pointer from destroying a session it does not own. Member order matters:
// _own_flow must exist before _flow binds to it, and _multiplier before _timesteps is computed
// from it.
MultiFrameInterpolator::MultiFrameInterpolator(InferenceSession& rife, int multiplier)
    : _own_flow(std::make_unique<NetworkFlow>(std::shared_ptr<InferenceSession>(&rife, [](InferenceSession*) {}))),
      _flow(*_own_flow), _multiplier(std::max(2, std::min(multiplier, 4))), _timesteps(timesteps_for(_multiplier)) {}

MultiFrameInterpolator::MultiFrameInterpolator(FlowEstimator& flow, int multiplier)
    : _flow(flow), _multiplier(std::max(2, std::min(multiplier, 4))), _timesteps(timesteps_for(_multiplier)) {}

std::vector<double> MultiFrameInterpolator::timesteps_for(int multiplier) {
    std::vector<double> timesteps;
    // A multiplier of 1 or less yields an empty list.
    for (int i = 0; i + 1 < multiplier; ++i) {
        const double t = static_cast<double>(i + 1) / multiplier;
        // nearbyint rounds in the default mode, to nearest with ties to even.
        timesteps.push_back(std::nearbyint(t * 10000.0) / 10000.0);
    }
    return timesteps;
}

std::vector<std::pair<FlowField, BlendMask>> MultiFrameInterpolator::interpolate(
    const RgbTensor& img0, const RgbTensor& img1) {
    if (img0.rank() != 4) throw std::invalid_argument("interpolate: img0 must be 1 x 3 x H x W");
    // The tensor form has no pictures to offer, so both frames carry this empty image.
    const cv::Mat none;
    return interpolate(FlowFrame{none, img0}, FlowFrame{none, img1});
}

std::vector<std::pair<FlowField, BlendMask>> MultiFrameInterpolator::interpolate(const FlowFrame& frame0,
                                                                                 const FlowFrame& frame1) {
    // Each timestep enters the backend as its single-precision value.
    std::vector<float> steps(_timesteps.begin(), _timesteps.end());
    std::vector<FlowEstimate> estimates = _flow.estimate_many(frame0, frame1, steps);
    std::vector<std::pair<FlowField, BlendMask>> results;
    results.reserve(estimates.size());
    // Moves each flow and mask out of the estimates, which are discarded on return.
    for (FlowEstimate& e : estimates) results.emplace_back(std::move(e.flow), std::move(e.mask));
    return results;
}

}  // namespace qex
