// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/flow_network.hpp"

#include <stdexcept>

namespace qex {

// Runs the flow model once per timestep and moves its first two outputs into an estimate. The size
// comes from frame 0's tensor, and plane_for supplies the matching timestep plane from a one-entry
// cache. That cache is a member without a lock, so calls on one object must take turns.
NetworkFlow::NetworkFlow(std::shared_ptr<InferenceSession> session) : _session(std::move(session)) {
    if (!_session) throw std::invalid_argument("NetworkFlow needs the flow model's session");
}

// The reference points at _plane itself, so its contents last only until a call with another t or
// size.
const Tensor& NetworkFlow::plane_for(float t, int h, int w) {
    // The empty test comes first because dim() throws on a tensor without a shape.
    const bool fits = !_plane.empty() && _plane.dim(2) == h && _plane.dim(3) == w && _plane_t == t;
    if (!fits) {
        _plane = make_timestep_plane(t, h, w);
        _plane_t = t;
    }
    return _plane;
}

std::vector<FlowEstimate> NetworkFlow::estimate_many(const FlowFrame& frame0, const FlowFrame& frame1,
                                                     const std::vector<float>& timesteps) {
    if (frame0.tensor.rank() != 4) throw std::invalid_argument("NetworkFlow: img0 must be 1 x 3 x H x W");
    const int h = static_cast<int>(frame0.tensor.dim(2));
    const int w = static_cast<int>(frame0.tensor.dim(3));
    std::vector<FlowEstimate> out;
    out.reserve(timesteps.size());
    for (const float t : timesteps) {
        const Tensor& plane = plane_for(t, h, w);
        std::vector<Tensor> outputs =
            _session->run({{"img0", &frame0.tensor}, {"img1", &frame1.tensor}, {"timestep", &plane}});
        if (outputs.size() < 2) throw std::runtime_error("the flow model returned fewer than two outputs");
        out.push_back(FlowEstimate{std::move(outputs[0]), std::move(outputs[1])});
    }
    return out;
}

}  // namespace qex
