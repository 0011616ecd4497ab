// SPDX-License-Identifier: GPL-3.0-or-later
// The contract a model file has to fit before any of its sessions is used: the names, element
// types, ranks and sizes of its inputs and outputs. Model files come from outside the program
// and are not trusted: a session is checked once, right after it has been created, and a model
// that does not fit is refused with a message that names the file and every difference. A
// checked session asks the runtime for its outputs by name, in the contract's order, each into
// a buffer of the contract's shape, so a later run cannot hand back anything else either.
//
// Each model file has a contract of its own (upscaler_contract, flow_contract); a new model
// form declares its own the same way.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/session_factory.hpp"

namespace qex {

// One input or output: float32, exactly this shape (no free dimensions), except that with
// free_spatial the file may declare its height and width (the last two dimensions) free: a
// fully convolutional network that runs at the size of its input. The shape is then the size
// the caller runs it at, and the outputs are bound to it like any other.
struct TensorContract {
    // Empty: any name, the model's own at the same position (the upscaler's input, whose name
    // is read from the session; the upscaler's output, the model's first).
    std::string name;
    std::vector<int64_t> shape;
    bool free_spatial = false;
};

struct ModelContract {
    std::string model;                    // what the file is, for messages ("upscaler model")
    std::vector<TensorContract> inputs;   // exactly these inputs
    std::vector<TensorContract> outputs;  // exactly these outputs, returned in this order
};

// One input "any name" 1x3x270x480 -> one output 1x3x540x960.
ModelContract upscaler_contract();
// The upscaler's phase form: one input 1x3x270x480 -> its 12 phase planes 1x12x270x480.
ModelContract upscaler_phases_contract();
// The upscaler's any-size phase form (ESPCN_ANYSIZE_ONNX) run at w x h: input 1x3xhxw -> its
// 12 phase planes 1x12xhxw; the file may declare height and width free (or exactly these).
// Without `phases`, the plain form's: 1x3xhxw -> 1x3x2hx2w.
ModelContract upscaler_anysize_contract(int w, int h, bool phases = true);
// The contract of the upscaler file at `file`: the any-size form's at UPSCALE_IN_W x
// UPSCALE_IN_H for ESPCN_ANYSIZE_ONNX's and ESPCN_LITE_ANYSIZE_ONNX's file names, the phase
// form's for ESPCN_PHASES_ONNX's,
// else the plain one's.
ModelContract upscaler_contract_for(const std::string& file);
// The same contract at another input size w x h (the outputs follow: twice the size for the
// plain form, the same size for the phase planes). The fixed-size forms fit it only when their
// file declares exactly that size.
ModelContract upscaler_contract_for(const std::string& file, int w, int h);
// img0, img1 1x3xHxW and timestep 1x1xHxW -> flow 1x4xHxW, mask 1x1xHxW (H x W: 192 x 320).
ModelContract flow_contract(int w = FLOW_W, int h = FLOW_H);
// The hybrid flow's refinement: warp0, warp1 1x3xHxW (both frames warped by the DIS flows),
// timestep 1x1xHxW and flow_init 1x4xHxW (the DIS flows) -> flow 1x4xHxW, mask 1x1xHxW.
ModelContract flow_refine_contract(int w = FLOW_W, int h = FLOW_H);

// A model file that does not fit its contract. what(): "<file> does not fit the <model>
// contract: <difference>; <difference>...".
class ModelContractError : public std::runtime_error {
public:
    ModelContractError(const std::string& file, const std::string& model,
                       const std::vector<std::string>& differences);
    const std::vector<std::string>& differences() const { return _differences; }

private:
    std::vector<std::string> _differences;
};

// Every way the session's declared inputs and outputs differ from the contract; empty when
// they fit. Free dimensions in the declaration are not differences here.
std::vector<std::string> contract_differences(const InferenceSession& session,
                                              const ModelContract& contract);

// Checks the session against the contract and binds its outputs to it (select_outputs). When
// the model declares a free dimension anywhere, one run on zero inputs of the contract's shapes
// settles what it really returns. Throws ModelContractError naming `file` when it does not fit.
void apply_contract(InferenceSession& session, const ModelContract& contract, const std::string& file);

// Creates a session over `file` (as InferenceSession does, with its CPU fallback) and applies
// the contract. Throws Ort::Exception when the file cannot be loaded at all and
// ModelContractError when it does not fit.
InferenceSession load_model(const std::string& file, const ModelContract& contract,
                            const SessionSettings& settings, const ProviderList& providers,
                            CpuFallbackFn on_cpu_fallback = {});

// "1x3x270x480"; a free dimension prints as "?".
std::string shape_text(const std::vector<int64_t>& shape);

// The line every program prints before refusing a model: "[FATAL] Model refused: <what()>".
std::string model_refused_line(const ModelContractError& error);

}  // namespace qex
