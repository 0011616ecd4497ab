// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/upscaler.hpp"

#include <filesystem>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "core/base_dir.hpp"
#include "core/model_contract.hpp"

namespace qex {

std::string preferred_upscaler_path(bool any_size) {
    std::error_code ec;
    if (any_size) {
        const std::string free_size = base_path(ESPCN_ANYSIZE_ONNX);
        if (std::filesystem::exists(free_size, ec)) return free_size;
    }
    const std::string phases = base_path(ESPCN_PHASES_ONNX);
    return std::filesystem::exists(phases, ec) ? phases : base_path(ESPCN_ONNX);
}

Upscaler::Upscaler(std::shared_ptr<InferenceSession> session, std::string file)
    : _session(std::move(session)), _file(std::move(file)) {
    if (!_session) throw std::invalid_argument("Upscaler needs the upscaler model's session");
    if (_session->input_names().empty() || _session->output_shapes().empty())
        throw std::invalid_argument("the upscaler model has no input or no output");
    _input_name = _session->input_names().front();
    const std::vector<int64_t>& out = _session->output_shapes().front();
    const std::vector<int64_t>& in = _session->input_shapes().front();
    if (out.size() == 4 && out[1] == 12) {
        // Phase planes at the input's own size.
        if (in.size() == 4 && in[2] > 0 && in[3] > 0 && (out[2] != in[2] || out[3] != in[3]))
            throw std::invalid_argument("the upscaler's 12 phase planes must have its input's size");
        _form = UpscalerForm::Phases;
    } else if (out.size() == 4 && (out[1] == 3 || out[1] <= 0)) {
        _form = UpscalerForm::Plain;
    } else {
        throw std::invalid_argument("the upscaler model's first output is neither 1 x 3 x 2H x 2W nor 1 x 12 x H x W");
    }
    // A fixed-size file is bound at the one size it declares; a free one at its first run.
    if (in.size() == 4 && in[2] > 0 && in[3] > 0) _bound_size = cv::Size(int(in[3]), int(in[2]));
    _free_size = in.size() == 4 && (in[2] <= 0 || in[3] <= 0);
}

void Upscaler::_fit_size(cv::Size size) {
    if (size == _bound_size) return;
    // The names derive_phase_upscaler.py gives the free dimensions.
    if (_free_size) _session->fix_free_dimensions({{"height", size.height}, {"width", size.width}});
    // The form's contract at this size: a file that declares its height and width free fits
    // it, a fixed-size one only at the size it declares.
    apply_contract(*_session, upscaler_anysize_contract(size.width, size.height, _form == UpscalerForm::Phases), _file);
    _bound_size = size;
}

Tensor Upscaler::run(const RgbTensor& input) {
    std::vector<Tensor> outputs = _session->run({{_input_name, &input}});
    if (outputs.empty()) throw std::runtime_error("the upscaler model returned no output");
    return std::move(outputs.front());
}

cv::Mat Upscaler::to_image(const Tensor& output, FrameCore& core) const {
    return _form == UpscalerForm::Phases ? core.postprocess_phases(output) : core.postprocess(output);
}

cv::Mat Upscaler::upscale(const cv::Mat& frame, FrameCore& core) {
    cv::Mat small;
    cv::resize(frame, small, cv::Size(UPSCALE_IN_W, UPSCALE_IN_H), 0.0, 0.0, cv::INTER_AREA);
    return enlarge(small, core);
}

cv::Mat Upscaler::enlarge(const cv::Mat& frame, FrameCore& core) {
    _fit_size(frame.size());
    return to_image(run(core.preprocess(frame)), core);
}

}  // namespace qex
