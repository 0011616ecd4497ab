// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/ort_environment.hpp"

#include <optional>

#include "platform/process.hpp"

namespace qex {

namespace {

// The bundled runtime starts a telemetry system with its environment unless told not to
// beforehand (turning its events off afterwards is too late): it wrote a log file
// (mat-debug-PID.log) and a session file into the temporary directory for every process and kept
// a device id and an event database under ~/.cache, and it can upload them. Nothing of the kind
// is wanted. Told through the process's environment before main, while there is one thread (a
// change of the environment beside threads that read it is a race).
const bool TELEMETRY_OFF = set_environment_variable("ORT_DISABLE_TELEMETRY", "1");

}  // namespace

Ort::Env& ort_env() {
    // Never destroyed: a worker thread that was let go after its bounded join may still run a
    // session while the process exits, and the environment must outlive every session.
    static Ort::Env* env = [] {
        (void)TELEMETRY_OFF;
        auto* created = new Ort::Env(ORT_LOGGING_LEVEL_FATAL, "corvanta");
        created->DisableTelemetryEvents();
        // The runtime's own choices (growth by powers of two) except the limit.
        const Ort::ArenaCfg arena(MODEL_MEMORY_LIMIT_BYTES, -1, -1, -1);
        created->CreateAndRegisterAllocator(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault), arena);
        return created;
    }();
    return *env;
}

bool is_memory_limit_error(const std::string& runtime_message) {
    // The arena's wording when a request does not fit what is left of its limit.
    return runtime_message.find("Available memory of") != std::string::npos &&
           runtime_message.find("is smaller than requested bytes") != std::string::npos;
}

std::vector<std::string> available_providers() {
    return Ort::GetAvailableProviders();
}

std::optional<std::string> provider_load_failure(const std::string& provider) {
    // The providers that live in libraries of their own, loaded when a session asks for them;
    // every other provider of the list is part of the runtime's own library.
    try {
        (void)ort_env();  // the runtime logs through the environment's logger while it loads one
        Ort::SessionOptions options;
        if (provider == "CUDAExecutionProvider") {
            OrtCUDAProviderOptions cuda{};
            options.AppendExecutionProvider_CUDA(cuda);
        } else if (provider == "TensorrtExecutionProvider") {
            OrtTensorRTProviderOptions tensorrt{};
            options.AppendExecutionProvider_TensorRT(tensorrt);
        }
    } catch (const Ort::Exception& e) {
        // "OrtSessionOptionsAppendExecutionProvider_Cuda: Failed to load shared library" as
        // "failed to load shared library"
        std::string reason = e.what();
        reason = reason.substr(0, reason.find('\n'));
        if (const size_t colon = reason.rfind(": "); colon != std::string::npos) reason = reason.substr(colon + 2);
        if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = char(reason[0] - 'A' + 'a');
        return reason.empty() ? std::string("the runtime does not load it") : reason;
    }
    return std::nullopt;
}

}  // namespace qex
