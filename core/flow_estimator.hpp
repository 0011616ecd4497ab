// SPDX-License-Identifier: GPL-3.0-or-later
// FlowEstimator: the one interface through which every pipeline asks for the flow and blend mask
// between two low-resolution frames, whichever backend computes them: the flow network
// (NetworkFlow), OpenCV's DIS optical flow (DisFlow) or DIS refined by a small network
// (HybridFlow). All honour the same contract: for the
// frame at time t between frame 0 (t = 0) and frame 1 (t = 1), a FlowField 1 x 4 x h x w of
// backward displacements (planes 0-1 into frame 0, planes 2-3 into frame 1) and a BlendMask
// 1 x 1 x h x w, the weight of warped frame 0, both of the frames' size.
//
// An estimator is used by one thread at a time (it keeps scratch state between calls).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/frame_types.hpp"

namespace qex {

class InferenceSession;

struct FlowEstimate {
    FlowField flow;
    BlendMask mask;
};

// One low-resolution frame as the backends take it: the BgrImage and the RgbTensor made from it
// (the network reads the tensor, DIS the image). Borrowed for the duration of the call.
struct FlowFrame {
    const cv::Mat& image;
    const RgbTensor& tensor;
};

// An upscaled frame made ready for a backend: reduced to `size` with INTER_AREA (the
// low-resolution frame) and, for a backend that reads tensors, converted by `core`.
struct FlowInput {
    cv::Mat image;
    RgbTensor tensor;
    FlowFrame frame() const { return FlowFrame{image, tensor}; }
};

enum class FlowBackend { Model, Dis, Hybrid };

// "model", "dis" and "hybrid", as the command lines spell them.
const char* flow_backend_name(FlowBackend backend);
std::optional<FlowBackend> parse_flow_backend(const std::string& text);
// Every backend's name, for the command lines' checks.
std::vector<std::string> flow_backend_names();

// The model file a backend runs, relative to the base directory (the flow network's, the
// hybrid's refinement), and the contract that file must fit; nullptr for DIS, which runs none.
const char* flow_backend_model_file(FlowBackend backend);
struct ModelContract;
ModelContract flow_backend_contract(FlowBackend backend);

// The backend the programs use unless told otherwise.
inline constexpr FlowBackend DEFAULT_FLOW_BACKEND = FlowBackend::Dis;

class FlowEstimator {
public:
    virtual ~FlowEstimator() = default;

    virtual FlowBackend backend() const = 0;
    // A short human-readable description for start-up lines ("DIS optical flow (fine, prior mask)").
    virtual std::string description() const = 0;
    // True when estimate_many reads FlowFrame::tensor (callers may pass an empty one otherwise).
    virtual bool reads_tensors() const = 0;
    // True when the estimates move thin and small objects through the places they cross at the
    // estimate's time, also where neither frame shows anything there (the static gate then keeps
    // such motion).
    virtual bool carries_thin_objects() const { return false; }

    // One estimate per timestep, in the order given; frames of one size.
    virtual std::vector<FlowEstimate> estimate_many(const FlowFrame& frame0, const FlowFrame& frame1,
                                                    const std::vector<float>& timesteps) = 0;

    FlowEstimate estimate(const FlowFrame& frame0, const FlowFrame& frame1, float timestep);
};

class FrameCore;
FlowInput flow_input_of(const cv::Mat& upscaled, FrameCore& core, const FlowEstimator& estimator,
                        cv::Size size = cv::Size(FLOW_W, FLOW_H));

// Whether generated frames keep static content still (see static_gate.hpp).
struct FlowOptions {
    bool keep_static_still = true;
    // The finest pyramid level DIS estimates at (0: the flow input's own size, 1: half of it);
    // -1 keeps its setting's own. dis_finest_scale_for chooses it from the frames' size.
    int dis_finest_scale = -1;
    // Pixels between DIS's patches; -1 keeps its setting's own.
    int dis_patch_stride = -1;
};

// The finest DIS level for frames of `frame` size whose flow is estimated at `flow` size: DIS's
// finest level no coarser than a quarter of the frame (level 1 for a flow at half the frame's
// size, level 0 for a third or a quarter), so that thin and small objects are still there.
// Measured on recorded titles and rendered thin bars at 960 x 540: a third of the size at level 0
// gave better frames than half at level 1 (+0.1 to +0.5 dB) in about the same time, and 4 of 90
// thin bars ghosted instead of 18 at level 1.
int dis_finest_scale_for(cv::Size frame, cv::Size flow);

// The backend chosen, wrapped so that content that does not change between the two frames gets
// no displacement. `session` is the session of the backend's model file (flow_backend_model_file;
// none for FlowBackend::Dis).
std::unique_ptr<FlowEstimator> make_flow_estimator(FlowBackend backend,
                                                   std::shared_ptr<InferenceSession> session,
                                                   const FlowOptions& options = {});

}  // namespace qex
