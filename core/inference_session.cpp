// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/inference_session.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "core/model_weights.hpp"
#include "platform/bounded_file.hpp"

namespace qex {

namespace {

// The declared element type and shape of a value; a value that is not a tensor (a model file
// may declare sequences or maps) has no element type and no shape.
std::pair<ONNXTensorElementDataType, std::vector<int64_t>> declared(const Ort::TypeInfo& info) {
    if (info.GetONNXType() != ONNX_TYPE_TENSOR) return {ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED, {}};
    // The type info must outlive the view read from it.
    auto tensor_info = info.GetTensorTypeAndShapeInfo();
    return {tensor_info.GetElementType(), tensor_info.GetShape()};
}

bool is_static(const std::vector<int64_t>& shape) {
    return std::all_of(shape.begin(), shape.end(), [](int64_t d) { return d > 0; });
}

// The runtime's message without the source location and the failed condition it starts with:
// "/.../webgpu_context.cc:136 ... was false. Failed to get a WebGPU adapter: No supported
// adapters" becomes "Failed to get a WebGPU adapter: No supported adapters".
std::string runtime_message(const char* what) {
    std::string text(what);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    const size_t sentence = text.rfind(". ");
    if (!text.empty() && text.front() == '/' && sentence != std::string::npos) return text.substr(sentence + 2);
    return text;
}

// Held for every run on the WebGPU provider, and while a session on it is made or released. Its
// sessions share the provider's device (one per process), and two runs recording on it at once
// corrupt each other's command encoders: a run fails with "CommandEncoder ... is already
// finished", or the process aborts or crashes. The worker runs the flow model beside the
// upscale, so with both models on the GPU their runs take turns here; the device executes one
// at a time anyway.
std::unique_lock<std::mutex> webgpu_turn(const std::vector<std::string>& providers) {
    static std::mutex turn;
    if (providers.empty() || providers.front() != WEBGPU_PROVIDER) return {};
    return std::unique_lock(turn);
}

// The name under which AppendExecutionProvider knows a provider.
std::string short_provider_name(const std::string& name) {
    if (name == DML_PROVIDER) return "DML";
    if (name == WEBGPU_PROVIDER) return "WebGPU";
    return name;
}

// Session options with the requested providers this runtime offers appended; `appended`
// receives their names, the CPU provider last, and `refused` what an offered provider said
// when it could not be appended (the WebGPU provider starts its device here: no adapter).
Ort::SessionOptions options_with_providers(const SessionSettings& settings, const ProviderList& providers,
                                           std::vector<std::string>& appended,
                                           std::vector<std::string>* refused = nullptr) {
    Ort::SessionOptions options = make_session_options(settings);
    // Like the runtime's own bindings: a provider this build does not offer is skipped, and the
    // CPU provider serves whatever no other provider takes.
    std::vector<std::string> offered;
    try {
        offered = available_providers();
    } catch (const Ort::Exception&) {
        offered = {CPU_PROVIDER};
    }
    appended.clear();
    for (const ProviderSpec& spec : providers) {
        if (spec.name == CPU_PROVIDER || !offers(offered, spec.name)) continue;
        std::unordered_map<std::string, std::string> provider_options(spec.options.begin(), spec.options.end());
        try {
            options.AppendExecutionProvider(short_provider_name(spec.name), provider_options);
            appended.push_back(spec.name);
        } catch (const Ort::Exception& e) {
            // A provider that refuses does not serve the session.
            if (refused != nullptr) refused->push_back(spec.name + " could not start (" + runtime_message(e.what()) + ")");
        }
    }
    appended.push_back(CPU_PROVIDER);
    return options;
}

constexpr size_t BYTES_PER_MIB = size_t(1) << 20;

// The runtime's words for a model it cannot load, without the source location and the
// function signature they carry ("Load model from X failed:/.../model.cc:187
// onnxruntime::Model::Model(onnx::ModelProto&&, ...) ModelProto does not have a graph." becomes
// "Load model from X failed: ModelProto does not have a graph.").
std::string load_failure(const std::string& path, const char* what) {
    std::string text(what);
    const size_t colon = text.find("failed:");
    std::string reason = colon == std::string::npos ? text : text.substr(colon + 7);
    if (!reason.empty() && reason.front() == '/') {
        // "/file.cc:LINE " then the signature, whose parentheses balance, then the message.
        size_t at = reason.find(' ');
        const size_t open = at == std::string::npos ? at : reason.find('(', at);
        if (open != std::string::npos) {
            int depth = 0;
            size_t i = open;
            for (; i < reason.size(); ++i) {
                if (reason[i] == '(') ++depth;
                else if (reason[i] == ')' && --depth == 0) break;
            }
            // A "const" or other qualifiers may follow the signature.
            size_t message = reason.find(' ', i);
            reason = message == std::string::npos ? "" : reason.substr(message + 1);
        }
    }
    while (!reason.empty() && std::isspace(static_cast<unsigned char>(reason.back()))) reason.pop_back();
    while (!reason.empty() && std::isspace(static_cast<unsigned char>(reason.front()))) reason.erase(0, 1);
    return "Load model from " + path + " failed: " + reason;
}

// The model file's bytes; ModelFileError when it is no regular file of a model's size.
std::shared_ptr<const std::string> read_model_bytes(const std::string& path) {
    try {
        auto bytes = std::make_shared<const std::string>(read_bounded_file(path, MODEL_FILE_LIMIT_BYTES));
        if (bytes->empty()) throw ModelFileError(path + " is empty");
        return bytes;
    } catch (const BoundedFileError& e) {
        const std::string why = e.why();
        if (why == "no such file") throw ModelFileError(path + ": no such file");
        throw ModelFileError(path + " is " + why);
    }
}

// A session over the model `bytes` read from `path`; the runtime's refusal in its own words.
Ort::Session make_session(const std::string& path, const std::string& bytes, const Ort::SessionOptions& options) {
    try {
        return Ort::Session(ort_env(), bytes.data(), bytes.size(), options);
    } catch (const Ort::Exception& e) {
        throw Ort::Exception(load_failure(path, e.what()), e.GetOrtErrorCode());
    }
}

// The number that follows `label` in `text`, or nothing.
std::optional<unsigned long long> number_after(const std::string& text, const std::string& label) {
    const size_t at = text.find(label);
    if (at == std::string::npos) return std::nullopt;
    const size_t start = at + label.size();
    size_t end = start;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end == start || end - start > 19) return std::nullopt;
    return std::stoull(text.substr(start, end - start));
}

// What the arena's refusal says, shortly: "its Expand node 'node0' asked for 148315 MiB at once,
// 1023 MiB were left"; the runtime's own message when it is worded otherwise.
std::string memory_refusal(const std::string& what) {
    const std::optional<unsigned long long> asked = number_after(what, "smaller than requested bytes of ");
    const std::optional<unsigned long long> left = number_after(what, "Available memory of ");
    if (!asked || !left) return runtime_message(what.c_str());
    std::string node;
    const size_t running = what.find("while running ");
    const size_t name = what.find(" node. Name:'");
    if (running != std::string::npos && name != std::string::npos && name > running) {
        const size_t name_end = what.find('\'', name + 13);
        node = "its " + what.substr(running + 14, name - running - 14) + " node";
        if (name_end != std::string::npos) node += " '" + what.substr(name + 13, name_end - name - 13) + "'";
        node += " ";
    }
    return node + "asked for " + std::to_string(*asked / BYTES_PER_MIB) + " MiB at once, " +
           std::to_string(*left / BYTES_PER_MIB) + " MiB were left";
}

}  // namespace

ModelMemoryLimitError::ModelMemoryLimitError(const std::string& file, const std::string& detail)
    : std::runtime_error(std::filesystem::path(file).filename().string() + " asks for more memory than the " +
                         std::to_string(MODEL_MEMORY_LIMIT_BYTES / BYTES_PER_MIB) + " MiB the models may take (" +
                         detail + ")") {}

InferenceSession::InferenceSession(const std::string& model_path, const SessionSettings& settings,
                                   const ProviderList& providers, CpuFallbackFn on_cpu_fallback)
    : _model_path(model_path),
      _model_bytes(read_model_bytes(model_path)),
      _settings(settings),
      _on_cpu_fallback(std::move(on_cpu_fallback)) {
    std::vector<std::string> refused;
    Ort::SessionOptions options = options_with_providers(settings, providers, _providers, &refused);
    if (_on_cpu_fallback) {
        for (const std::string& reason : refused) report_cpu_fallback(reason);
    }
    try {
        const auto turn = webgpu_turn(_providers);
        _session = make_session(model_path, *_model_bytes, options);
    } catch (const Ort::Exception& e) {
        const bool accelerated = _providers.size() > 1;
        if (!accelerated || !_on_cpu_fallback) throw;
        open_on_cpu(_providers.front() + " could not start (" + runtime_message(e.what()) + ")");
    }

    read_ports();
}

void InferenceSession::read_ports() {
    _input_names.clear();
    _input_types.clear();
    _input_shapes.clear();
    _output_names.clear();
    _output_types.clear();
    _output_shapes.clear();
    Ort::AllocatorWithDefaultOptions allocator;
    for (size_t i = 0; i < _session.GetInputCount(); ++i) {
        _input_names.emplace_back(_session.GetInputNameAllocated(i, allocator).get());
        auto [type, shape] = declared(_session.GetInputTypeInfo(i));
        _input_types.push_back(type);
        _input_shapes.push_back(std::move(shape));
    }
    for (size_t i = 0; i < _session.GetOutputCount(); ++i) {
        _output_names.emplace_back(_session.GetOutputNameAllocated(i, allocator).get());
        auto [type, shape] = declared(_session.GetOutputTypeInfo(i));
        _output_types.push_back(type);
        _output_shapes.push_back(std::move(shape));
    }
    _requested_names = _output_names;
    _requested_shapes = _output_shapes;
}

void InferenceSession::fix_free_dimensions(std::vector<std::pair<std::string, int64_t>> sizes) {
    if (_providers.size() != 1) return;  // an accelerated provider keeps the free form
    SessionSettings settings = _settings;
    settings.free_dimensions = std::move(sizes);
    std::vector<std::string> appended;
    Ort::SessionOptions options = options_with_providers(settings, cpu_only_providers(), appended);
    _session = make_session(_model_path, *_model_bytes, options);
    _settings = std::move(settings);
    read_ports();
}

void InferenceSession::open_on_cpu(const std::string& reason) {
    std::vector<std::string> appended;
    Ort::SessionOptions options = options_with_providers(_settings, cpu_only_providers(), appended);
    Ort::Session on_cpu = make_session(_model_path, *_model_bytes, options);
    {
        const auto turn = webgpu_turn(_providers);  // the device's session is released here
        _session = std::move(on_cpu);
    }
    _providers = std::move(appended);
    report_cpu_fallback(reason);
}

InferenceSession::~InferenceSession() {
    const auto turn = webgpu_turn(_providers);
    _session = Ort::Session{nullptr};
}

void InferenceSession::report_cpu_fallback(const std::string& reason) const {
    _on_cpu_fallback(reason + "; " + std::filesystem::path(_model_path).filename().string() + " goes on on the CPU");
}

void InferenceSession::select_outputs(std::vector<std::string> names,
                                      std::vector<std::vector<int64_t>> shapes) {
    if (names.size() != shapes.size()) throw std::invalid_argument("select_outputs: one shape per name");
    _requested_names = std::move(names);
    _requested_shapes = std::move(shapes);
}

void InferenceSession::terminate() {
    _terminated->store(true);
    _run_options.SetTerminate();
}

void InferenceSession::resume() {
    _run_options.UnsetTerminate();
    _terminated->store(false);
}

std::vector<Tensor> InferenceSession::run(
    const std::vector<std::pair<std::string, const Tensor*>>& inputs) {
    if (_providers.size() == 1 || !_on_cpu_fallback) return run_once(inputs);
    try {
        return run_once(inputs);
    } catch (const Ort::Exception& e) {
        if (_terminated->load()) throw;  // stopped on purpose, not a device failure
        // The device went away or a kernel failed on it: the same run again on the CPU.
        open_on_cpu(_providers.front() + " failed in a run (" + runtime_message(e.what()) + ")");
        return run_once(inputs);
    }
}

std::vector<Tensor> InferenceSession::run_once(
    const std::vector<std::pair<std::string, const Tensor*>>& inputs) {
    std::vector<Tensor> outputs;
    try {
        outputs = run_unchecked(inputs);
    } catch (const Ort::Exception& e) {
        if (is_memory_limit_error(e.what())) throw ModelMemoryLimitError(_model_path, memory_refusal(e.what()));
        throw;
    }
    // A NaN or an infinity would reach the screen as a black (or white) picture.
    for (size_t i = 0; i < outputs.size(); ++i)
        if (first_non_finite(outputs[i].data(), outputs[i].size()) != outputs[i].size())
            throw NonFiniteOutputError(_model_path, _requested_names[i]);
    return outputs;
}

std::vector<Tensor> InferenceSession::run_unchecked(
    const std::vector<std::pair<std::string, const Tensor*>>& inputs) {
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

    std::vector<const char*> in_names;
    std::vector<Ort::Value> in_values;
    in_names.reserve(inputs.size());
    in_values.reserve(inputs.size());
    for (const auto& [name, tensor] : inputs) {
        in_names.push_back(name.c_str());
        // The runtime reads inputs only; the API takes a non-const pointer regardless.
        in_values.push_back(Ort::Value::CreateTensor<float>(
            memory, const_cast<float*>(tensor->data()), tensor->size(), tensor->shape().data(),
            tensor->shape().size()));
    }

    std::vector<const char*> out_names;
    for (const std::string& name : _requested_names) out_names.push_back(name.c_str());

    const auto turn = webgpu_turn(_providers);

    const bool preallocate = std::all_of(_requested_shapes.begin(), _requested_shapes.end(), is_static);
    std::vector<Tensor> outputs;
    if (preallocate) {
        // The runtime checks each output against the buffer it is given (shape and element
        // type) and fails the run on a difference, so nothing is ever read past a buffer.
        std::vector<Ort::Value> out_values;
        outputs.reserve(_requested_shapes.size());
        for (const auto& shape : _requested_shapes) {
            outputs.push_back(Tensor::uninitialized(shape));
            Tensor& t = outputs.back();
            out_values.push_back(Ort::Value::CreateTensor<float>(memory, t.data(), t.size(),
                                                                 t.shape().data(), t.shape().size()));
        }
        _session.Run(_run_options, in_names.data(), in_values.data(), in_values.size(),
                     out_names.data(), out_values.data(), out_values.size());
        return outputs;
    }

    auto values = _session.Run(_run_options, in_names.data(), in_values.data(),
                               in_values.size(), out_names.data(), out_names.size());
    for (size_t i = 0; i < values.size(); ++i) {
        Ort::Value& value = values[i];
        if (!value.IsTensor()) throw std::runtime_error("output \"" + _requested_names[i] + "\" is not a tensor");
        auto info = value.GetTensorTypeAndShapeInfo();
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
            throw std::runtime_error("output \"" + _requested_names[i] + "\" is not a float32 tensor");
        Tensor t = Tensor::uninitialized(info.GetShape());
        const float* src = value.GetTensorData<float>();
        std::copy(src, src + t.size(), t.data());
        outputs.push_back(std::move(t));
    }
    return outputs;
}

}  // namespace qex
