// SPDX-License-Identifier: GPL-3.0-or-later
// Upscaler: the upscaler model in either of its two forms, told apart by the session's first
// output.
//  - plain (ESPCN_ONNX): the picture itself, 1 x 3 x 2H x 2W, converted by postprocess;
//  - phases (ESPCN_PHASES_ONNX): the same network without its final DepthToSpace, emitting the 12
//    phase planes 1 x 12 x H x W, whose pixel shuffle postprocess_phases does inside the 8-bit
//    conversion. The runtime runs DepthToSpace on one thread at about the cost of the whole
//    network, so this form is the fast one; both give the same bytes.
// tools/models/derive_phase_upscaler.py derives the phase file from the plain one, and from
// that the any-size phase file (ESPCN_ANYSIZE_ONNX: height and width free): the network is fully
// convolutional, so it runs at the size of whatever frame it is given (enlarge); the fixed-size
// files run only at the size they declare.
//
// Like its session, an Upscaler is used by one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "core/frame_core.hpp"
#include "core/session_factory.hpp"

namespace qex {

enum class UpscalerForm { Plain, Phases };

// The upscaler file the programs load: the phase form when it lies in the base directory, else
// the plain file; with any_size, the any-size form first (for frames at the game's own size).
std::string preferred_upscaler_path(bool any_size = false);

class Upscaler {
public:
    // Throws std::invalid_argument when the first output is neither form. `file` names the
    // session's model file in the messages of a contract check.
    explicit Upscaler(std::shared_ptr<InferenceSession> session, std::string file = "the upscaler model file");

    UpscalerForm form() const { return _form; }
    InferenceSession& session() { return *_session; }

    // The model's first output for a 1 x 3 x h x w input (fed under its first input's name).
    Tensor run(const RgbTensor& input);
    // That output as the 2h x 2w BgrImage, converted by `core`.
    cv::Mat to_image(const Tensor& output, FrameCore& core) const;
    // The fixed path's step: `frame` reduced to UPSCALE_IN_W x UPSCALE_IN_H (INTER_AREA), then
    // enlarged: the UPSCALE_OUT_W x UPSCALE_OUT_H upscaled frame.
    cv::Mat upscale(const cv::Mat& frame, FrameCore& core);
    // `frame` upscaled at its own size: converted, run and converted back, 2w x 2h. Before the
    // first run at a size a CPU session over an any-size file is made anew for that size (its
    // free height and width fixed: about a third faster at 960 x 540 on two cores), then checked
    // against its file's contract at that size and its outputs bound to it; throws
    // ModelContractError when the file cannot run that size (a fixed-size file at another size).
    cv::Mat enlarge(const cv::Mat& frame, FrameCore& core);
    // Does now what enlarge does before its first run at `size` (the session made for it, the
    // contract checked), so that a timed enlarge measures the run alone.
    void prepare(cv::Size size) { _fit_size(size); }

private:
    void _fit_size(cv::Size size);

    std::shared_ptr<InferenceSession> _session;
    std::string _file;
    UpscalerForm _form = UpscalerForm::Plain;
    std::string _input_name;
    cv::Size _bound_size;  // the input size the outputs are bound to; empty: not yet known
    bool _free_size = false;  // the file declares its height and width free
};

}  // namespace qex
