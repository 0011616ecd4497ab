// SPDX-License-Identifier: GPL-3.0-or-later
// Choosing the GPU adapter on which the inference worker runs both models. Where the runtime
// offers DirectML, a flow-model session is tried on adapters 0 and 1, and adapter 1 is preferred
// when both serve. Where it offers WebGPU instead (Linux: Dawn over Vulkan), the Vulkan adapters
// are listed, a software (CPU) Vulkan device is left out unless QEX_ALLOW_SOFTWARE_GPU=1 asks
// for it (it is many times slower than the CPU provider; tests use it), and a WebGPU flow-model
// session must really start on the preferred adapter: integrated, then discrete, then virtual.
//
// Main thread only, before the pipeline's other threads start: probing silences the process's
// standard error (file-descriptor level) while it runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/gpu_adapters.hpp"

namespace qex {

// The device choice: an adapter index, or nothing when no DirectML device is to be used, and a
// text that describes the choice or why there is none.
struct DeviceChoice {
    std::optional<int> device_id;
    std::string text;
};

// What detection asks of the machine; tests replace any of these.
struct DeviceProbeHooks {
    // True when the inference runtime is present and serves the API this program was built for.
    std::function<bool()> runtime_loaded;
    // Execution providers the runtime offers.
    std::function<std::vector<std::string>()> available_providers;
    // Model used for probing (the flow model).
    std::string flow_model_path;
    // Opens a session of `model_path` on DirectML adapter `device_id` with the runtime's default
    // options and returns the providers that really serve it, first one first. Throws when the
    // session cannot be created.
    std::function<std::vector<std::string>(const std::string& model_path, int device_id)> session_providers;

    // The WebGPU path. The machine's Vulkan adapters (nothing: no Vulkan loader).
    std::function<std::optional<std::vector<GpuAdapter>>()> gpu_adapters;
    // True when a software Vulkan device may serve (QEX_ALLOW_SOFTWARE_GPU=1).
    bool allow_software_gpu = false;
    // Opens a WebGPU session of `model_path` and returns the providers that serve it; throws
    // when the session cannot be created (no adapter, a failing driver).
    std::function<std::vector<std::string>(const std::string& model_path)> webgpu_session_providers;
};

// The hooks of this machine: the linked runtime, its provider list, the flow model in the base
// directory, and real sessions.
DeviceProbeHooks system_device_probe_hooks();

// Texts of the choice.
inline constexpr const char* NO_RUNTIME_TEXT = "ONNX Runtime is not installed";
inline constexpr const char* NO_DIRECTML_TEXT = "DirectML not available";
inline constexpr const char* NO_DEVICES_TEXT = "No DirectML devices found";
inline constexpr const char* DEFAULT_DEVICE_TEXT = "iGPU (default device_id=1, model not found for probing)";
inline constexpr const char* NO_VULKAN_TEXT = "WebGPU not available: no Vulkan loader";
inline constexpr const char* NO_VULKAN_ADAPTER_TEXT = "No Vulkan GPU adapters found";
inline constexpr const char* NO_WEBGPU_DEVICE_TEXT = "No WebGPU devices found";


DeviceChoice detect_igpu_device_id();
DeviceChoice detect_igpu_device_id(const DeviceProbeHooks& hooks);

}  // namespace qex
