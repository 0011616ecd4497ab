// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/device_selection.hpp"

#include <algorithm>
#include <filesystem>

#include "core/base_dir.hpp"
#include "core/frame_types.hpp"
#include "core/session_factory.hpp"
#include "platform/process.hpp"

namespace qex {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Adapter indices, in probing order, on which a DirectML session really gets DirectML.
std::vector<int> probe_adapters(const DeviceProbeHooks& hooks) {
    // What the runtime writes about adapters that fail stays off the console.
    StderrSilencer silence;
    std::vector<int> found;
    for (int device_id : {0, 1}) {
        try {
            const auto providers = hooks.session_providers(hooks.flow_model_path, device_id);
            if (!providers.empty() && providers.front() == DML_PROVIDER) found.push_back(device_id);
        } catch (...) {
            // This adapter does not serve; go on with the next one.
        }
    }
    return found;
}

std::string adapter_text(const GpuAdapter& adapter) {
    return "Vulkan adapter " + std::to_string(adapter.index) + ": " + adapter.name;
}

// The WebGPU rows: where the runtime offers WebGPU and not DirectML.
DeviceChoice detect_webgpu_device(const DeviceProbeHooks& hooks) {
    const std::optional<std::vector<GpuAdapter>> adapters =
        hooks.gpu_adapters ? hooks.gpu_adapters() : std::nullopt;
    if (!adapters) return {std::nullopt, NO_VULKAN_TEXT};
    const std::optional<GpuAdapter> chosen = preferred_gpu_adapter(*adapters, hooks.allow_software_gpu);
    if (!chosen) {
        const auto software = std::find_if(adapters->begin(), adapters->end(),
                                           [](const GpuAdapter& a) { return a.type == GpuAdapterType::Cpu; });
        if (software == adapters->end()) return {std::nullopt, NO_VULKAN_ADAPTER_TEXT};
        return {std::nullopt, "No GPU adapter: only the software Vulkan device \"" + software->name +
                                  "\", which is not used for inference"};
    }

    std::error_code ec;
    if (!std::filesystem::exists(hooks.flow_model_path, ec)) {
        return {chosen->index, "iGPU (default " + adapter_text(*chosen) + ", model not found for probing)"};
    }
    bool served = false;
    {
        // What the runtime and the driver write about a failing adapter stays off the console.
        StderrSilencer silence;
        try {
            const auto providers = hooks.webgpu_session_providers(hooks.flow_model_path);
            served = !providers.empty() && providers.front() == WEBGPU_PROVIDER;
        } catch (...) {
            // No adapter could be had, or the driver failed: no device.
        }
    }
    if (!served) return {std::nullopt, NO_WEBGPU_DEVICE_TEXT};
    return {chosen->index, "iGPU (auto-detected, " + adapter_text(*chosen) + ")"};
}

}  // namespace

DeviceProbeHooks system_device_probe_hooks() {
    DeviceProbeHooks hooks;
    hooks.runtime_loaded = [] {
        const OrtApiBase* base = OrtGetApiBase();
        return base != nullptr && base->GetApi(ORT_API_VERSION) != nullptr;
    };
    hooks.available_providers = [] { return available_providers(); };
    hooks.flow_model_path = base_path(RIFE_FLOW_ONNX);
    hooks.session_providers = [](const std::string& model_path, int device_id) {
        const InferenceSession session(model_path, SessionSettings{SessionOptionsKind::Defaults},
                                       directml_device_providers(device_id));
        return session.providers();  // the session is released on return
    };
    hooks.gpu_adapters = [] { return list_gpu_adapters(); };
    hooks.allow_software_gpu = software_gpu_allowed();
    hooks.webgpu_session_providers = [](const std::string& model_path) {
        const InferenceSession session(model_path, SessionSettings{SessionOptionsKind::Defaults},
                                       webgpu_providers());
        return session.providers();
    };
    return hooks;
}

DeviceChoice detect_igpu_device_id() {
    return detect_igpu_device_id(system_device_probe_hooks());
}

DeviceChoice detect_igpu_device_id(const DeviceProbeHooks& hooks) {
    if (!hooks.runtime_loaded()) return {std::nullopt, NO_RUNTIME_TEXT};

    std::vector<std::string> offered;
    try {
        offered = hooks.available_providers();
    } catch (...) {
        // A runtime that cannot list its providers offers no DirectML that could be relied on.
    }
    if (!contains(offered, DML_PROVIDER)) {
        if (contains(offered, WEBGPU_PROVIDER)) return detect_webgpu_device(hooks);
        return {std::nullopt, NO_DIRECTML_TEXT};
    }

    std::error_code ec;
    if (!std::filesystem::exists(hooks.flow_model_path, ec)) return {1, DEFAULT_DEVICE_TEXT};

    const std::vector<int> found = probe_adapters(hooks);
    if (found.empty()) return {std::nullopt, NO_DEVICES_TEXT};
    // Adapter 1 is preferred when it serves; otherwise the first adapter found.
    const bool has_adapter_1 = std::find(found.begin(), found.end(), 1) != found.end();
    const int chosen = has_adapter_1 ? 1 : found.front();
    return {chosen, "iGPU (auto-detected, device_id=" + std::to_string(chosen) + ")"};
}

}  // namespace qex
