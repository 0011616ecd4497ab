// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/model_contract.hpp"

#include "core/model_weights.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

namespace qex {

namespace {

const char* type_text(ONNXTensorElementDataType type) {
    switch (type) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED: return "not a tensor";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "uint16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "int16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "float64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bfloat16";
        default: return "another element type";
    }
}

// A declared shape fits when it is the contract's shape exactly. A free dimension does not fit:
// what it turns out to be is only known by running the model, and a run of an untrusted file
// can ask for any amount of memory (a mutated file asked for 8 GiB); the program's models have
// fixed sizes.
// With free_spatial, a declared height or width may also be free (negative): the contract's
// shape is then the size the caller runs, chosen by the program, and the outputs are bound to
// it. Every other dimension still has to be the contract's exactly.
bool shape_fits(const std::vector<int64_t>& declared, const std::vector<int64_t>& wanted, bool free_spatial) {
    if (declared == wanted) return true;
    if (!free_spatial || declared.size() != wanted.size() || declared.size() < 2) return false;
    for (size_t i = 0; i < declared.size(); ++i) {
        const bool spatial = i + 2 >= declared.size();
        if (declared[i] != wanted[i] && !(spatial && declared[i] < 0)) return false;
    }
    return true;
}

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// Three parallel lists: index i is the same tensor in each. The members are references, so a
// Declared must not outlive the lists it was built from.
struct Declared {
    const std::vector<std::string>& names;
    const std::vector<ONNXTensorElementDataType>& types;
    const std::vector<std::vector<int64_t>>& shapes;
};

// Differences of one side (inputs or outputs). `resolved` receives the model's name for each
// contract entry (empty when it has none).
void compare_side(const char* side, const Declared& model, const std::vector<TensorContract>& wanted,
                  std::vector<std::string>& resolved, std::vector<std::string>& differences) {
    resolved.assign(wanted.size(), "");
    if (model.names.size() != wanted.size()) {
        differences.push_back(std::to_string(model.names.size()) + " " + side + "s, expected " +
                              std::to_string(wanted.size()));
    }
    std::vector<bool> matched(model.names.size(), false);
    for (size_t i = 0; i < wanted.size(); ++i) {
        size_t at = model.names.size();
        if (wanted[i].name.empty()) {
            at = i;
        } else {
            at = size_t(std::find(model.names.begin(), model.names.end(), wanted[i].name) - model.names.begin());
        }
        if (at >= model.names.size()) {
            std::string text = side;
            text += " ";
            text += wanted[i].name.empty() ? std::to_string(i) : quoted(wanted[i].name);
            text += " is missing";
            differences.push_back(std::move(text));
            continue;
        }
        matched[at] = true;
        resolved[i] = model.names[at];
        const std::string label = std::string(side) + " " + quoted(model.names[at]);
        if (model.types[at] != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
            differences.push_back(label + " is " + type_text(model.types[at]) + ", expected float32");
            continue;
        }
        if (!shape_fits(model.shapes[at], wanted[i].shape, wanted[i].free_spatial)) {
            differences.push_back(label + " has shape " + shape_text(model.shapes[at]) + ", expected " +
                                  shape_text(wanted[i].shape));
        }
    }
    for (size_t j = 0; j < model.names.size(); ++j) {
        if (!matched[j]) differences.push_back(std::string("unexpected ") + side + " " + quoted(model.names[j]));
    }
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
    return text;
}

}  // namespace

ModelContract upscaler_contract() {
    return {"upscaler model",
            {{"", {1, 3, UPSCALE_IN_H, UPSCALE_IN_W}}},
            {{"", {1, 3, UPSCALE_OUT_H, UPSCALE_OUT_W}}}};
}

ModelContract upscaler_phases_contract() {
    // Both forms hold the same number of values: 12 x 270 x 480 = 3 x 540 x 960 = 1555200.
    return {"upscaler model (phase form)",
            {{"", {1, 3, UPSCALE_IN_H, UPSCALE_IN_W}}},
            {{"", {1, 12, UPSCALE_IN_H, UPSCALE_IN_W}}}};
}

ModelContract upscaler_anysize_contract(int w, int h, bool phases) {
    if (!phases) return {"upscaler model", {{"", {1, 3, h, w}, true}}, {{"", {1, 3, 2 * h, 2 * w}, true}}};
    return {"upscaler model (any-size phase form)", {{"", {1, 3, h, w}, true}}, {{"", {1, 12, h, w}, true}}};
}

namespace {

bool named_like(const std::string& file, const char* model_file) {
    return std::filesystem::path(file).filename() == std::filesystem::path(model_file).filename();
}

}  // namespace

ModelContract upscaler_contract_for(const std::string& file) {
    return upscaler_contract_for(file, UPSCALE_IN_W, UPSCALE_IN_H);
}

ModelContract upscaler_contract_for(const std::string& file, int w, int h) {
    if (named_like(file, ESPCN_ANYSIZE_ONNX) || named_like(file, ESPCN_LITE_ANYSIZE_ONNX))
        return upscaler_anysize_contract(w, h);
    ModelContract contract = named_like(file, ESPCN_PHASES_ONNX) ? upscaler_phases_contract() : upscaler_contract();
    contract.inputs.front().shape = {1, 3, h, w};
    const bool phases = contract.outputs.front().shape[1] == 12;
    contract.outputs.front().shape = {1, phases ? 12 : 3, phases ? h : 2 * h, phases ? w : 2 * w};
    return contract;
}

ModelContract flow_contract(int w, int h) {
    // The parameters come width first but the shapes hold height first: flow_contract(320, 192)
    // wants img0 as 1x3x192x320.
    return {"flow model",
            {{"img0", {1, 3, h, w}}, {"img1", {1, 3, h, w}}, {"timestep", {1, 1, h, w}}},
            {{"flow", {1, 4, h, w}}, {"mask", {1, 1, h, w}}}};
}

ModelContract flow_refine_contract(int w, int h) {
    return {"flow refinement model",
            {{"warp0", {1, 3, h, w}}, {"warp1", {1, 3, h, w}}, {"timestep", {1, 1, h, w}}, {"flow_init", {1, 4, h, w}}},
            {{"flow", {1, 4, h, w}}, {"mask", {1, 1, h, w}}}};
}

ModelContractError::ModelContractError(const std::string& file, const std::string& model,
                                       const std::vector<std::string>& differences)
    : std::runtime_error(file + " does not fit the " + model + " contract: " + joined(differences)),
      _differences(differences) {}

namespace {

// The name lists run parallel to the contract's entries and may hold empty strings while
// differences is not empty.
struct Resolution {
    std::vector<std::string> differences;
    std::vector<std::string> input_names;   // the model's name for each contract input
    std::vector<std::string> output_names;  // and for each contract output
};

Resolution resolve(const InferenceSession& session, const ModelContract& contract) {
    Resolution r;
    // Both sides append to the same list, so one message covers inputs and outputs, inputs first.
    compare_side("input", {session.input_names(), session.input_types(), session.input_shapes()},
                 contract.inputs, r.input_names, r.differences);
    compare_side("output", {session.output_names(), session.output_types(), session.output_shapes()},
                 contract.outputs, r.output_names, r.differences);
    return r;
}

}  // namespace

std::vector<std::string> contract_differences(const InferenceSession& session, const ModelContract& contract) {
    return resolve(session, contract).differences;
}

void apply_contract(InferenceSession& session, const ModelContract& contract, const std::string& file) {
    Resolution r = resolve(session, contract);
    // A NaN or infinite weight makes every output NaN, whatever the input.
    if (const auto problem = model_number_problem(session.model_bytes())) r.differences.push_back(*problem);
    if (!r.differences.empty()) throw ModelContractError(file, contract.model, r.differences);

    std::vector<std::vector<int64_t>> wanted;
    for (const TensorContract& output : contract.outputs) wanted.push_back(output.shape);

    // From now on every output goes into a buffer of the contract's shape; the runtime refuses
    // a run whose output does not fit it.
    session.select_outputs(r.output_names, wanted);
}

InferenceSession load_model(const std::string& file, const ModelContract& contract,
                            const SessionSettings& settings, const ProviderList& providers,
                            CpuFallbackFn on_cpu_fallback) {
    InferenceSession session(file, settings, providers, std::move(on_cpu_fallback));
    // If this throws, the local session is destroyed on the way out and the caller never holds one
    // that does not fit.
    apply_contract(session, contract, file);
    return session;
}

std::string shape_text(const std::vector<int64_t>& shape) {
    // Without this a rank 0 shape would print as nothing in a message.
    if (shape.empty()) return "scalar";
    std::string text;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += "x";
        // Any negative size counts as free: {1, -1, 270, 480} gives "1x?x270x480".
        text += shape[i] < 0 ? "?" : std::to_string(shape[i]);
    }
    return text;
}

std::string model_refused_line(const ModelContractError& error) {
    return std::string("[FATAL] Model refused: ") + error.what();
}

}  // namespace qex
