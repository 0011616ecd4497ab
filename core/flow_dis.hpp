// SPDX-License-Identifier: GPL-3.0-or-later
// DisFlow: OpenCV's DIS optical flow behind FlowEstimator, the classical alternative to the flow
// network. It estimates the dense flow from frame 0 to frame 1 and from frame 1 to frame 0 on
// the grey images once per pair, then derives the backward flows of the frame at time t from
// both (linear motion, the combination of the two directions keeps it symmetric):
//     to frame 0:  -(1 - t) t F01 + t^2 F10        to frame 1:  (1 - t)^2 F01 - t (1 - t) F10
// The blend mask is either the prior weight 1 - t (0.5 at the midpoint) or comes from a
// forward-backward consistency check: a point of frame 0 whose flow does not come back to it
// is hidden in frame 1 (and the other way round), so a generated pixel that reads such a point
// takes it from the frame in which it is visible.
#pragma once

#include <opencv2/video/tracking.hpp>

#include "core/flow_estimator.hpp"

namespace qex {

// OpenCV's presets, and Fine: the ultrafast preset's patches and iterations with its finest
// scale one level finer (flow estimated at half the frames' size instead of a quarter) and a
// patch every 5 pixels instead of 4. Measured on recorded game triplets at 320 x 192 and at
// 960 x 540 as shown, Fine is the best setting within the pipeline's time per pair: close to
// medium at a fraction of its time, with strides of 4 or 6 slightly worse; fast's variational
// refinement gained nothing on game frames (the figures: the models' card).
enum class DisPreset { Ultrafast, Fast, Medium, Fine };
enum class DisMask { Prior, Consistency };
// How the motion of the frame at time t is found from the two flows. Linear: the combination of
// both flows at the pixel itself (right where an object is larger than its motion). Projected:
// each point of either frame is carried to where it lies at time t, and each pixel takes the
// cheapest of those, standing still and the linear combination (photometric cost): thin and
// small objects that move further than their size are found where they are, and content that
// stays put over a moving background (a HUD, text on a translucent panel) stays still.
enum class DisMotion { Linear, Projected };

// The defaults measured best at the time budget on recorded games and GUI-like content
// (bench/flow_quality.cpp, tools/models/flowrefine.py eval): the consistency mask gave no
// better frames than the prior weight and costs more per pair; with the fine preset the
// pipeline on two cores keeps generating every frame (the figures: the models' card).
struct DisFlowSettings {
    DisPreset preset = DisPreset::Fine;
    DisMask mask = DisMask::Prior;
    DisMotion motion = DisMotion::Projected;
    // The finest pyramid level the flow is estimated at (0: the frames' own size); -1 keeps the
    // preset's.
    int finest_scale = -1;
    // DIS follows the grey image mixed with its local contrast, in which thin and small objects
    // are wide enough to be seen at every level of its pyramid.
    bool thin_structures = true;
    // Pixels between DIS's patches (at every level); -1 keeps the preset's.
    int patch_stride = -1;
};

const char* dis_preset_name(DisPreset preset);

class DisFlow : public FlowEstimator {
public:
    explicit DisFlow(const DisFlowSettings& settings = {});

    FlowBackend backend() const override { return FlowBackend::Dis; }
    std::string description() const override;
    bool reads_tensors() const override { return false; }
    bool carries_thin_objects() const override { return _settings.motion == DisMotion::Projected; }
    std::vector<FlowEstimate> estimate_many(const FlowFrame& frame0, const FlowFrame& frame1,
                                            const std::vector<float>& timesteps) override;

private:
    DisFlowSettings _settings;
    cv::Ptr<cv::DISOpticalFlow> _dis;
};

}  // namespace qex
