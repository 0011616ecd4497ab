// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/flow_hybrid.hpp"

#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "core/reference_ops.hpp"

namespace qex {

// Finds the flows in two stages: DIS estimates all timesteps in one call, then the network
// corrects them one timestep at a time. The network is given both frames already moved by the DIS
// flow, which warp_by_flow does by turning displacements into absolute sampling positions. The
// estimates come back in the order of the timesteps.
cv::Mat warp_by_flow(const cv::Mat& image, const FlowField& flow, int plane) {
    const int h = image.rows;
    const int w = image.cols;
    if (flow.rank() != 4 || flow.dim(2) != h || flow.dim(3) != w || plane < 0 || plane + 2 > flow.dim(1))
        throw std::invalid_argument("warp_by_flow: the flow does not fit the image");
    const size_t n = size_t(h) * size_t(w);
    // Planes lie one after another, h * w floats each: at 320 x 192 plane 2 starts at element
    // 122880 and its fy 61440 further on.
    const float* fx = flow.data() + size_t(plane) * n;
    const float* fy = fx + n;
    cv::Mat map_x(h, w, CV_32F);
    cv::Mat map_y(h, w, CV_32F);
    for (int y = 0; y < h; ++y) {
        float* mx = map_x.ptr<float>(y);
        float* my = map_y.ptr<float>(y);
        for (int x = 0; x < w; ++x) {
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            // remap wants source positions, not offsets: x = 10 with fx = -2.5 reads column 7.5,
            // half of column 7 and half of column 8.
            mx[x] = static_cast<float>(x) + fx[i];
            my[x] = static_cast<float>(y) + fy[i];
        }
    }
    cv::Mat out;
    cv::remap(image, out, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

HybridFlow::HybridFlow(std::shared_ptr<InferenceSession> session)
    : _session(std::move(session)), _dis(DisFlowSettings{DisPreset::Fine, DisMask::Prior, DisMotion::Linear, -1, false}) {
    if (!_session) throw std::invalid_argument("HybridFlow needs the flow refinement model's session");
}

std::vector<FlowEstimate> HybridFlow::estimate_many(const FlowFrame& frame0, const FlowFrame& frame1,
                                                    const std::vector<float>& timesteps) {
    std::vector<FlowEstimate> initial = _dis.estimate_many(frame0, frame1, timesteps);
    const int h = frame0.image.rows;
    const int w = frame0.image.cols;
    std::vector<FlowEstimate> out;
    out.reserve(initial.size());
    // Flows and timesteps are paired by index, so DisFlow must return one estimate per timestep,
    // in their order.
    for (size_t i = 0; i < initial.size(); ++i) {
        const FlowField& init = initial[i].flow;
        const RgbTensor warp0 = reference_preprocess(warp_by_flow(frame0.image, init, 0));
        const RgbTensor warp1 = reference_preprocess(warp_by_flow(frame1.image, init, 2));
        const Tensor plane = make_timestep_plane(timesteps[i], h, w);
        std::vector<Tensor> outputs = _session->run(
            {{"warp0", &warp0}, {"warp1", &warp1}, {"timestep", &plane}, {"flow_init", &init}});
        if (outputs.size() < 2) throw std::runtime_error("the flow refinement model returned fewer than two outputs");
        out.push_back(FlowEstimate{std::move(outputs[0]), std::move(outputs[1])});
    }
    return out;
}

}  // namespace qex
