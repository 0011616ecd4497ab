// SPDX-License-Identifier: GPL-3.0-or-later
// AdaptiveTimestep: derives the interpolation timestep from the amount of motion in a flow field:
// 0.5 for little motion, moving linearly towards 0.35 as the mean displacement of frame 0 grows
// from the low to the high threshold (pixels of the flow resolution). Keeps only its settings.
#pragma once

#include "core/frame_types.hpp"

namespace qex {

class AdaptiveTimestep {
public:
    explicit AdaptiveTimestep(float low_motion_threshold = 2.0f, float high_motion_threshold = 8.0f);

    float low_thresh() const { return _low_thresh; }
    float high_thresh() const { return _high_thresh; }

    // Mean magnitude of planes 0 and 1 (frame 0's displacement, batch item 0) of a 1 x 4 x H x W
    // flow. A flow without pixels counts as no motion.
    static double mean_motion(const FlowField& flow);

    // 0.5 at or below the low threshold, 0.35 at or above the high one, linear in between. The low
    // test runs first, so it wins when the thresholds are swapped.
    double compute_timestep(const FlowField& flow) const;

private:
    float _low_thresh;
    float _high_thresh;
};

}  // namespace qex
