#include "ultra/multi_frame_interpolator.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qex {

MultiFrameInterpolator::MultiFrameInterpolator(InferenceSession& rife, int multiplier)
    : _rife(rife), _multiplier(std::max(2, std::min(multiplier, 4))),
      _timesteps(timesteps_for(_multiplier)) {}

std::vector<double> MultiFrameInterpolator::timesteps_for(int multiplier) {
    std::vector<double> timesteps;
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
    const int h = static_cast<int>(img0.dim(2));
    const int w = static_cast<int>(img0.dim(3));
    std::vector<std::pair<FlowField, BlendMask>> results;
    results.reserve(_timesteps.size());
    for (const double t : _timesteps) {
        const Tensor plane = make_timestep_plane(static_cast<float>(t), h, w);
        std::vector<Tensor> outputs =
            _rife.run({{"img0", &img0}, {"img1", &img1}, {"timestep", &plane}});
        if (outputs.size() < 2)
            throw std::runtime_error("interpolate: the flow model must return a flow and a mask");
        results.emplace_back(std::move(outputs[0]), std::move(outputs[1]));
    }
    return results;
}

}  // namespace qex
