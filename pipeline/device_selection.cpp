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
    if (!contains(offered, DML_PROVIDER)) return {std::nullopt, NO_DIRECTML_TEXT};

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
