// SPDX-License-Identifier: GPL-3.0-or-later
#include "ultra/adaptive_timestep.hpp"

#include <cmath>
#include <stdexcept>

namespace qex {

// Turns a flow field into one timestep: compute_timestep takes the average displacement length
// from mean_motion and maps it through the two stored thresholds.
AdaptiveTimestep::AdaptiveTimestep(float low_motion_threshold, float high_motion_threshold)
    : _low_thresh(low_motion_threshold), _high_thresh(high_motion_threshold) {}

double AdaptiveTimestep::mean_motion(const FlowField& flow) {
    // Accepts two or more planes, since dx and dy are the only ones read.
    if (flow.rank() != 4 || flow.dim(1) < 2)
        throw std::invalid_argument("adaptive timestep: the flow must be N x 4 x H x W");
    const size_t pixels = static_cast<size_t>(flow.dim(2)) * static_cast<size_t>(flow.dim(3));
    if (pixels == 0) return 0.0;
    const float* dx = flow.data();
    const float* dy = dx + pixels;
    double sum = 0.0;
    for (size_t i = 0; i < pixels; ++i) sum += std::sqrt(dx[i] * dx[i] + dy[i] * dy[i]);
    return sum / static_cast<double>(pixels);
}

double AdaptiveTimestep::compute_timestep(const FlowField& flow) const {
    const double motion = mean_motion(flow);
    if (motion <= _low_thresh) return 0.5;
    if (motion >= _high_thresh) return 0.35;
    // With thresholds 2 and 8, motion 5 gives 0.5 - 0.15 * 3 / 6 = 0.425. Equal thresholds cannot
    // divide by zero here: one of the tests above has already returned.
    return 0.5 - 0.15 * (motion - _low_thresh) / (static_cast<double>(_high_thresh) - _low_thresh);
}

}  // namespace qex
