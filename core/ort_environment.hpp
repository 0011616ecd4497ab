// SPDX-License-Identifier: GPL-3.0-or-later
// The process-wide ONNX Runtime environment and what the runtime build offers.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

namespace qex {

// Memory the model sessions of this process may take from the runtime, all together: their
// weights and every buffer a run asks for. The sessions share one CPU arena of this size,
// registered with the environment; a run that would need more fails at once with the runtime's
// allocation error (see is_memory_limit_error) instead of exhausting the machine's memory. The
// shipped models take well under a tenth of it.
inline constexpr size_t MODEL_MEMORY_LIMIT_BYTES = size_t(1) << 30;

// The process-wide ONNX Runtime environment (created once, on first use), with the shared
// arena of MODEL_MEMORY_LIMIT_BYTES registered; make_session_options has every session use it.
Ort::Env& ort_env();

// True when the runtime's message says an allocation did not fit the shared arena.
bool is_memory_limit_error(const std::string& runtime_message);

// Providers this runtime build offers; throws Ort::Exception when the runtime cannot say.
std::vector<std::string> available_providers();

// Why `provider`, one of available_providers(), cannot be used here, or nullopt when it can: a
// provider of its own library (CUDA, TensorRT) is loaded to find out, as a session would load
// it; the list names the providers the runtime was built with, whether or not those libraries
// are installed.
std::optional<std::string> provider_load_failure(const std::string& provider);

using AvailableProvidersFn = std::function<std::vector<std::string>()>;

}  // namespace qex
