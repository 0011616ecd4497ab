// ONNX Runtime sessions for the two models: the process-wide environment, the three sets of
// session options, the three ways of choosing execution providers, and a session wrapper that
// runs over caller-owned tensors and reports which providers really serve it.
//
// A session is used by one thread at a time. The environment is created on first use.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "core/frame_types.hpp"

namespace qex {

inline constexpr const char* DML_PROVIDER = "DmlExecutionProvider";
inline constexpr const char* CPU_PROVIDER = "CPUExecutionProvider";
// The runtime's WebGPU provider: Dawn over Vulkan on Linux, the GPU path where DirectML is absent.
inline constexpr const char* WEBGPU_PROVIDER = "WebGpuExecutionProvider";

// One execution provider to request, with its provider options (e.g. "device_id").
struct ProviderSpec {
    std::string name;
    std::map<std::string, std::string> options;
};
using ProviderList = std::vector<ProviderSpec>;

// The process-wide ONNX Runtime environment (created once, on first use).
Ort::Env& ort_env();

// Providers this runtime build offers; throws Ort::Exception when the runtime cannot say.
std::vector<std::string> available_providers();

using AvailableProvidersFn = std::function<std::vector<std::string>()>;

// DirectML followed by CPU when the runtime lists DirectML, else CPU alone; a failure while
// asking for the list leaves the CPU-only list.
ProviderList directml_first_providers(const AvailableProvidersFn& available = available_providers);
// The GPU-first list of the programs that do not probe a device (the ultra benchmark, the
// panel's engine, the companion programs): the DirectML-first list where the runtime offers
// DirectML; else WebGPU followed by CPU where it offers WebGPU and `usable_gpu` says the machine
// has a GPU adapter it may use; else CPU alone.
using UsableGpuFn = std::function<bool()>;
bool machine_has_usable_gpu();
ProviderList gpu_first_providers(const AvailableProvidersFn& available = available_providers,
                                 const UsableGpuFn& usable_gpu = machine_has_usable_gpu);
// DirectML alone on adapter `device_id` ("device_id" provider option), no CPU entry.
ProviderList directml_device_providers(int device_id);
ProviderList cpu_only_providers();
// WebGPU alone, asking Dawn for a low-power adapter (the integrated GPU where a machine has
// both kinds); no CPU entry.
ProviderList webgpu_providers();
// The GPU providers of the inference worker for adapter `device_id`: DirectML on that adapter
// where the runtime offers DirectML, else WebGPU where it offers that, else the CPU; and the
// label its lines carry ("DML (device_id=1)", "iGPU", "CPU").
ProviderList gpu_device_providers(int device_id, const AvailableProvidersFn& available = available_providers);
std::string gpu_device_label(int device_id, const AvailableProvidersFn& available = available_providers);
// True when the list asks for anything but the CPU provider.
bool has_accelerator(const ProviderList& providers);

// Intra-op thread count used when a caller does not choose one. The runtime's own default
// starts one pinned thread per core, overriding the process's CPU affinity, so every session
// gets an explicit count.
int default_intra_op_threads();

enum class SessionOptionsKind {
    Defaults,  // the runtime's defaults (device probing)
    Standard,  // log severity 4 (fatal only)
    Worker,    // log severity 4, memory pattern off, sequential execution
};

struct SessionSettings {
    SessionOptionsKind kind = SessionOptionsKind::Standard;
    int intra_op_threads = 0;     // 0: default_intra_op_threads()
    bool allow_spinning = true;   // intra-op worker threads spin while waiting for work
};

// Told once why a session left its accelerated provider for the CPU.
using CpuFallbackFn = std::function<void(const std::string& reason)>;

Ort::SessionOptions make_session_options(const SessionSettings& settings);

// One inference session over a model file.
class InferenceSession {
public:
    // Throws Ort::Exception with the runtime's message when the file is missing or no model.
    // Requested providers that this runtime does not offer are skipped, as the runtime's own
    // bindings do; the CPU provider always serves what nothing else takes.
    //
    // With `on_cpu_fallback` set, a session whose accelerated provider fails (at creation, or in
    // a run: a device lost mid-run) goes on with the CPU provider alone and reports why through
    // it, once. Without it such a failure is thrown to the caller.
    InferenceSession(const std::string& model_path, const SessionSettings& settings,
                     const ProviderList& providers, CpuFallbackFn on_cpu_fallback = {});

    // Providers that serve this session, in priority order ("CPUExecutionProvider" last).
    const std::vector<std::string>& providers() const { return _providers; }
    const std::vector<std::string>& input_names() const { return _input_names; }
    const std::vector<std::string>& output_names() const { return _output_names; }
    const std::vector<std::vector<int64_t>>& input_shapes() const { return _input_shapes; }
    const std::vector<std::vector<int64_t>>& output_shapes() const { return _output_shapes; }
    // Declared element types; ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED for a value that is not
    // a tensor (a sequence or a map), whose shape is then empty.
    const std::vector<ONNXTensorElementDataType>& input_types() const { return _input_types; }
    const std::vector<ONNXTensorElementDataType>& output_types() const { return _output_types; }

    // From now on run() requests only these outputs, in this order, each written into a new
    // tensor of the given shape; the runtime refuses a run whose output has another shape or
    // element type. Used once a model has been checked against its contract.
    void select_outputs(std::vector<std::string> names, std::vector<std::vector<int64_t>> shapes);

    // Runs with the named inputs (bound in place, no copies) and returns the outputs: those of
    // select_outputs, else every output in the model's order. Outputs with a fixed shape are
    // written straight into new tensors. A float32 output is required: another element type
    // fails the run.
    std::vector<Tensor> run(const std::vector<std::pair<std::string, const Tensor*>>& inputs);

    // Ends a run in progress on another thread as soon as the runtime notices (it then fails
    // with an Ort::Exception), and every later run at once. For stopping a worker.
    void terminate();
    // Runs are allowed again after terminate().
    void resume();

private:
    void open_on_cpu(const std::string& reason);
    void report_cpu_fallback(const std::string& reason) const;
    std::vector<Tensor> run_once(const std::vector<std::pair<std::string, const Tensor*>>& inputs);

    std::string _model_path;
    SessionSettings _settings;
    CpuFallbackFn _on_cpu_fallback;
    Ort::Session _session{nullptr};
    std::vector<std::string> _providers;
    std::vector<std::string> _input_names;
    std::vector<std::string> _output_names;
    std::vector<std::vector<int64_t>> _input_shapes;
    std::vector<std::vector<int64_t>> _output_shapes;
    std::vector<ONNXTensorElementDataType> _input_types;
    std::vector<ONNXTensorElementDataType> _output_types;
    std::vector<std::string> _requested_names;            // what run() asks for
    std::vector<std::vector<int64_t>> _requested_shapes;  // and the shapes it expects
    Ort::RunOptions _run_options;
    // Set by terminate(): a run that fails then is not retried on the CPU.
    std::unique_ptr<std::atomic<bool>> _terminated = std::make_unique<std::atomic<bool>>(false);
};

}  // namespace qex
