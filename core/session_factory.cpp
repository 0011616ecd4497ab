/*
 * Turns a model file and a provider list into a ready runtime session and runs it on named float
 * tensors. The policy functions build a ProviderList, the session constructor filters it against
 * what the runtime offers, and the settings become session options with explicit thread counts.
 * Construction also reads the model's input and output names and shapes, and run() uses the
 * recorded output names and shapes to choose between writing into its own buffers and copying the
 * runtime's. The environment is created on first use and shared by the sessions built here.
 */
#include "core/session_factory.hpp"

#include <algorithm>
#include <filesystem>
#include <thread>

namespace qex {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// A temporary passed as the argument lives until the caller's full expression ends, so the
// constructor can pass the runtime's result directly; the returned vector is an independent copy.
std::vector<int64_t> shape_of(const Ort::TypeInfo& info) {
    // The type info must outlive the view read from it.
    auto tensor_info = info.GetTensorTypeAndShapeInfo();
    return tensor_info.GetShape();
}

// A symbolic dimension is reported as -1, so {1, 3, -1, -1} is not static while {1, 3, 720, 1280}
// is. A zero dimension counts as not static, and an empty (scalar) shape counts as static.
bool is_static(const std::vector<int64_t>& shape) {
    return std::all_of(shape.begin(), shape.end(), [](int64_t d) { return d > 0; });
}

}  // namespace

Ort::Env& ort_env() {
    // Never destroyed: a worker thread that was let go after its bounded join may still run a
    // session while the process exits, and the environment must outlive every session.
    static Ort::Env* env = new Ort::Env(ORT_LOGGING_LEVEL_FATAL, "corvanta");
    return *env;
}

std::vector<std::string> available_providers() {
    return Ort::GetAvailableProviders();
}

// An empty function object counts as DirectML being absent, and so does one that throws.
ProviderList directml_first_providers(const AvailableProvidersFn& available) {
    try {
        if (available && contains(available(), DML_PROVIDER)) {
            return {ProviderSpec{DML_PROVIDER, {}}, ProviderSpec{CPU_PROVIDER, {}}};
        }
    } catch (...) {
        // Not being able to ask leaves the CPU-only list.
    }
    return cpu_only_providers();
}

// Availability is not asked here and no CPU entry is added: the session constructor skips a
// provider that is not offered and appends the CPU itself.
ProviderList directml_device_providers(int device_id) {
    return {ProviderSpec{DML_PROVIDER, {{"device_id", std::to_string(device_id)}}}};
}

ProviderList cpu_only_providers() {
    return {ProviderSpec{CPU_PROVIDER, {}}};
}

int default_intra_op_threads() {
    // hardware_concurrency() may return 0 when the count is unknown; that case gets one thread,
    // like a single core.
    const unsigned cores = std::thread::hardware_concurrency();
    return cores >= 2 ? 2 : 1;
}

Ort::SessionOptions make_session_options(const SessionSettings& settings) {
    Ort::SessionOptions options;
    if (settings.kind != SessionOptionsKind::Defaults) options.SetLogSeverityLevel(4);
    // DirectML requires memory patterns off and sequential execution, so a session meant for it
    // needs the Worker kind.
    if (settings.kind == SessionOptionsKind::Worker) {
        options.DisableMemPattern();
        options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
    }
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    // Zero and negative counts both select the default.
    options.SetIntraOpNumThreads(settings.intra_op_threads > 0 ? settings.intra_op_threads
                                                               : default_intra_op_threads());
    options.SetInterOpNumThreads(1);
    // Spinning is the runtime's default, so an entry is needed just to turn it off.
    if (!settings.allow_spinning) options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    return options;
}

InferenceSession::InferenceSession(const std::string& model_path, const SessionSettings& settings,
                                   const ProviderList& providers) {
    Ort::SessionOptions options = make_session_options(settings);
    // Like the runtime's own bindings: a provider this build does not offer is skipped, and the
    // CPU provider serves whatever no other provider takes.
    std::vector<std::string> offered;
    try {
        offered = available_providers();
    } catch (const Ort::Exception&) {
        offered = {CPU_PROVIDER};
    }
    for (const ProviderSpec& spec : providers) {
        // The CPU entry is skipped here because it is added once after the loop; this keeps it
        // last and unduplicated wherever the caller listed it.
        if (spec.name == CPU_PROVIDER || !contains(offered, spec.name)) continue;
        std::unordered_map<std::string, std::string> provider_options(spec.options.begin(), spec.options.end());
        // The generic append call knows DirectML by its short name, while the list of available
        // providers uses the long one.
        const std::string short_name = spec.name == DML_PROVIDER ? "DML" : spec.name;
        try {
            options.AppendExecutionProvider(short_name, provider_options);
            // Reached after a successful append, so _providers records what was accepted: a
            // request for DirectML then CPU on a runtime without DirectML ends as CPU alone.
            _providers.push_back(spec.name);
        } catch (const Ort::Exception&) {
            // A provider that refuses these options does not serve the session.
        }
    }
    _providers.push_back(CPU_PROVIDER);

    // A missing file gets the runtime's own wording for it.
    _session = Ort::Session(ort_env(), model_path.c_str(), options);

    Ort::AllocatorWithDefaultOptions allocator;
    for (size_t i = 0; i < _session.GetInputCount(); ++i) {
        // The runtime's string is freed at the end of this statement, so the name is copied into a
        // std::string first.
        _input_names.emplace_back(_session.GetInputNameAllocated(i, allocator).get());
        _input_shapes.push_back(shape_of(_session.GetInputTypeInfo(i)));
    }
    for (size_t i = 0; i < _session.GetOutputCount(); ++i) {
        _output_names.emplace_back(_session.GetOutputNameAllocated(i, allocator).get());
        _output_shapes.push_back(shape_of(_session.GetOutputTypeInfo(i)));
    }
}

// Inputs are wrapped, not copied, so the caller's tensors and names must stay alive and unchanged
// until the call returns. Results come back in the order of _output_names.
std::vector<Tensor> InferenceSession::run(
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
    for (const std::string& name : _output_names) out_names.push_back(name.c_str());

    // One dynamic output is enough to send all outputs down the copying path, since its size is
    // unknown before the run.
    const bool preallocate = std::all_of(_output_shapes.begin(), _output_shapes.end(), is_static);
    std::vector<Tensor> outputs;
    if (preallocate) {
        std::vector<Ort::Value> out_values;
        // Reserving up front keeps the tensors from being moved after the runtime values have
        // taken pointers into them.
        outputs.reserve(_output_shapes.size());
        for (const auto& shape : _output_shapes) {
            outputs.push_back(Tensor::uninitialized(shape));
            Tensor& t = outputs.back();
            out_values.push_back(Ort::Value::CreateTensor<float>(memory, t.data(), t.size(),
                                                                 t.shape().data(), t.shape().size()));
        }
        // This overload writes into the supplied values, so the results land directly in the
        // tensors' own buffers.
        _session.Run(Ort::RunOptions{nullptr}, in_names.data(), in_values.data(), in_values.size(),
                     out_names.data(), out_values.data(), out_values.size());
        return outputs;
    }

    auto values = _session.Run(Ort::RunOptions{nullptr}, in_names.data(), in_values.data(),
                               in_values.size(), out_names.data(), out_names.size());
    // These buffers belong to the runtime values and go away with them, hence the copy. The shape
    // is read from the actual result, which settles any dynamic dimension.
    for (Ort::Value& value : values) {
        auto info = value.GetTensorTypeAndShapeInfo();
        Tensor t = Tensor::uninitialized(info.GetShape());
        const float* src = value.GetTensorData<float>();
        std::copy(src, src + t.size(), t.data());
        outputs.push_back(std::move(t));
    }
    return outputs;
}

}  // namespace qex
