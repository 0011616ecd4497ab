// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/flow_estimator.hpp"

#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "core/flow_dis.hpp"
#include "core/flow_hybrid.hpp"
#include "core/frame_core.hpp"
#include "core/flow_network.hpp"
#include "core/model_contract.hpp"
#include "core/static_gate.hpp"

namespace qex {

namespace {

// A backend whose estimates get no displacement where the frames do not change.
class StaticGatedFlow : public FlowEstimator {
public:
    // Takes sole ownership of `inner`, which must not be null: every method calls through it
    // unchecked.
    explicit StaticGatedFlow(std::unique_ptr<FlowEstimator> inner) : _inner(std::move(inner)) {}

    FlowBackend backend() const override { return _inner->backend(); }
    std::string description() const override { return _inner->description(); }
    bool reads_tensors() const override { return _inner->reads_tensors(); }
    bool carries_thin_objects() const override { return _inner->carries_thin_objects(); }

    std::vector<FlowEstimate> estimate_many(const FlowFrame& frame0, const FlowFrame& frame1,
                                            const std::vector<float>& timesteps) override {
        std::vector<FlowEstimate> out = _inner->estimate_many(frame0, frame1, timesteps);
        StaticGateSettings settings;
        settings.keep_moving = _inner->carries_thin_objects();
        for (size_t i = 0; i < out.size(); ++i)
            keep_static_still(frame0.image, frame1.image, timesteps[i], out[i], settings);
        return out;
    }

private:
    std::unique_ptr<FlowEstimator> _inner;
};

}  // namespace

const char* flow_backend_name(FlowBackend backend) {
    switch (backend) {
        case FlowBackend::Model: return "model";
        case FlowBackend::Dis: return "dis";
        case FlowBackend::Hybrid: return "hybrid";
    }
    return "?";
}

// The match is exact, case included: "dis" is accepted, "DIS" gives nullopt. A new backend must be
// added to this list as well as to the name switch.
std::optional<FlowBackend> parse_flow_backend(const std::string& text) {
    for (const FlowBackend b : {FlowBackend::Model, FlowBackend::Dis, FlowBackend::Hybrid})
        if (text == flow_backend_name(b)) return b;
    return std::nullopt;
}

std::vector<std::string> flow_backend_names() {
    return {flow_backend_name(FlowBackend::Model), flow_backend_name(FlowBackend::Dis),
            flow_backend_name(FlowBackend::Hybrid)};
}

const char* flow_backend_model_file(FlowBackend backend) {
    switch (backend) {
        case FlowBackend::Model: return RIFE_FLOW_ONNX;
        case FlowBackend::Hybrid: return FLOW_REFINE_ONNX;
        case FlowBackend::Dis: break;
    }
    return nullptr;
}

// FlowBackend::Dis also falls to the flow network's contract, so ask flow_backend_model_file first
// whether there is a file to check.
ModelContract flow_backend_contract(FlowBackend backend) {
    return backend == FlowBackend::Hybrid ? flow_refine_contract() : flow_contract();
}

FlowInput flow_input_of(const cv::Mat& upscaled, FrameCore& core, const FlowEstimator& estimator, cv::Size size) {
    FlowInput in;
    cv::resize(upscaled, in.image, size, 0.0, 0.0, cv::INTER_AREA);
    // The tensor is made from the reduced image, so both have one size; otherwise it stays
    // default-constructed.
    if (estimator.reads_tensors()) in.tensor = core.preprocess(in.image);
    return in;
}

int dis_finest_scale_for(cv::Size frame, cv::Size flow) {
    if (frame.height <= 0 || flow.height <= 0) return -1;
    // Level 1 halves the flow input; keep it only while that is still a quarter of the frame.
    return 4 * (flow.height / 2) >= frame.height ? 1 : 0;
}

FlowEstimate FlowEstimator::estimate(const FlowFrame& frame0, const FlowFrame& frame1, float timestep) {
    // The call is virtual, so a single estimate is gated too when the estimator is wrapped.
    std::vector<FlowEstimate> one = estimate_many(frame0, frame1, {timestep});
    if (one.size() != 1) throw std::runtime_error("flow backend returned no estimate");
    return std::move(one.front());
}

std::unique_ptr<FlowEstimator> make_flow_estimator(FlowBackend backend,
                                                   std::shared_ptr<InferenceSession> session,
                                                   const FlowOptions& options) {
    std::unique_ptr<FlowEstimator> inner;
    if (backend == FlowBackend::Model)
        inner = std::make_unique<NetworkFlow>(std::move(session));
    else if (backend == FlowBackend::Hybrid)
        inner = std::make_unique<HybridFlow>(std::move(session));
    else {
        DisFlowSettings dis;
        dis.finest_scale = options.dis_finest_scale;
        dis.patch_stride = options.dis_patch_stride;
        inner = std::make_unique<DisFlow>(dis);
    }
    if (!options.keep_static_still) return inner;
    return std::make_unique<StaticGatedFlow>(std::move(inner));
}

}  // namespace qex
