// SPDX-License-Identifier: GPL-3.0-or-later
// A session wrapper that runs one model over caller-owned tensors, reports which providers
// really serve it, and can leave a failing accelerated provider for the CPU.
//
// A session is used by one thread at a time (terminate() excepted). Different sessions may run
// at once from different threads; on the WebGPU provider, whose sessions share one device, their
// runs take turns.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "core/frame_types.hpp"
#include "core/provider_policy.hpp"
#include "core/session_options.hpp"

namespace qex {

// A run that asked the runtime for more memory than MODEL_MEMORY_LIMIT_BYTES leaves (a model
// whose inner nodes want huge buffers). what(): "<file> asks for more memory than the <limit>
// MiB the models may take (its <op> node '<name>' asked for <n> MiB at once, <m> MiB were
// left)", the runtime's own message in the parentheses when it is worded otherwise.
class ModelMemoryLimitError : public std::runtime_error {
public:
    ModelMemoryLimitError(const std::string& file, const std::string& detail);
};

// A model file that cannot be read as one: what(): "<path> is not a regular file", "<path> is
// empty", "<path> is larger than 256 MiB", "<path>: no such file".
class ModelFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Told once why a session left its accelerated provider for the CPU.
using CpuFallbackFn = std::function<void(const std::string& reason)>;

// One inference session over a model file.
class InferenceSession {
public:
    // Reads the file whole (a regular file of at most MODEL_FILE_LIMIT_BYTES, opened without
    // blocking: a FIFO in its place would hold the start for ever) and throws ModelFileError
    // when it is none or empty, Ort::Exception with the runtime's message (without its source
    // location) when it is no model.
    // Requested providers that this runtime does not offer are skipped, as the runtime's own
    // bindings do; the CPU provider always serves what nothing else takes.
    //
    // With `on_cpu_fallback` set, a session whose accelerated provider fails (at creation, or in
    // a run: a device lost mid-run) goes on with the CPU provider alone and reports why through
    // it, once. Without it such a failure is thrown to the caller.
    InferenceSession(const std::string& model_path, const SessionSettings& settings,
                     const ProviderList& providers, CpuFallbackFn on_cpu_fallback = {});
    // Sessions on the WebGPU provider are made, run and released in turns (they share one device).
    ~InferenceSession();
    InferenceSession(InferenceSession&&) = default;
    InferenceSession& operator=(InferenceSession&&) = delete;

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
    // The model file's bytes, as the session was made from them.
    const std::string& model_bytes() const { return *_model_bytes; }

    // From now on run() requests only these outputs, in this order, each written into a new
    // tensor of the given shape; the runtime refuses a run whose output has another shape or
    // element type. Used once a model has been checked against its contract.
    void select_outputs(std::vector<std::string> names, std::vector<std::vector<int64_t>> shapes);

    // Runs with the named inputs (bound in place, no copies) and returns the outputs: those of
    // select_outputs, else every output in the model's order. Outputs with a fixed shape are
    // written straight into new tensors. A float32 output is required: another element type
    // fails the run. A run that would exceed the models' memory limit throws
    // ModelMemoryLimitError, an output holding a NaN or an infinity NonFiniteOutputError.
    std::vector<Tensor> run(const std::vector<std::pair<std::string, const Tensor*>>& inputs);

    // CPU sessions only: makes the session anew with the model's named free dimensions set to
    // these sizes (SessionSettings::free_dimensions), so the runtime plans it for those shapes;
    // the declared shapes then show them, and the outputs are no longer bound (select_outputs).
    // A session on an accelerated provider keeps its free form. Not during a run.
    void fix_free_dimensions(std::vector<std::pair<std::string, int64_t>> sizes);

    // Ends a run in progress on another thread as soon as the runtime notices (it then fails
    // with an Ort::Exception), and every later run at once. For stopping a worker.
    void terminate();
    // Runs are allowed again after terminate().
    void resume();

private:
    void read_ports();
    void open_on_cpu(const std::string& reason);
    void report_cpu_fallback(const std::string& reason) const;
    std::vector<Tensor> run_once(const std::vector<std::pair<std::string, const Tensor*>>& inputs);
    std::vector<Tensor> run_unchecked(const std::vector<std::pair<std::string, const Tensor*>>& inputs);

    std::string _model_path;
    std::shared_ptr<const std::string> _model_bytes;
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
