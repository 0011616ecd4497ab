// The process-wide ONNX Runtime environment and what the runtime build offers.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

namespace qex {

// The process-wide ONNX Runtime environment (created once, on first use).
Ort::Env& ort_env();

// Providers this runtime build offers; throws Ort::Exception when the runtime cannot say.
std::vector<std::string> available_providers();

using AvailableProvidersFn = std::function<std::vector<std::string>()>;

}  // namespace qex
