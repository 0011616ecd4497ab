// SPDX-License-Identifier: GPL-3.0-or-later
// The environment report of --verify: inference providers, the integrated GPU, the model files
// and the native library.
#include "pipeline/diagnostics.hpp"

#include <filesystem>

#include "core/base_dir.hpp"
#include "core/ort_environment.hpp"
#include "core/frame_types.hpp"
#include "core/session_factory.hpp"
#include "core/turbo_core.hpp"
#include "pipeline/device_selection.hpp"

namespace qex {

// Separators go before each name except the first, so an empty list gives [] and a single name
// gives ['A']. Quotes inside a name are not escaped.
std::string format_provider_list(const std::vector<std::string>& providers) {
    std::string text = "[";
    for (size_t i = 0; i < providers.size(); ++i) {
        if (i > 0) text += ", ";
        text += "'" + providers[i] + "'";
    }
    return text + "]";
}

void run_environment_report(std::ostream& out, const EnvironmentPaths& paths) {
    std::vector<std::string> providers;
    try {
        providers = available_providers();
    } catch (const Ort::Exception&) {
        // A runtime that cannot list its providers offers none.
    }
    out << "  ONNX providers: " << format_provider_list(providers) << "\n";
    // The list is what the runtime was built with; what loads here is another matter.
    std::vector<std::string> loaded;
    std::string failures;
    for (const std::string& provider : providers) {
        if (const auto failure = provider_load_failure(provider))
            failures += (failures.empty() ? "" : ", ") + ("'" + provider + "' (" + *failure + ")");
        else loaded.push_back(provider);
    }
    out << "  Loaded here: " << format_provider_list(loaded) << "\n";
    if (!failures.empty()) out << "  Not loadable: " << failures << "\n";

    DeviceProbeHooks hooks = system_device_probe_hooks();
    if (paths.rife_path) hooks.flow_model_path = *paths.rife_path;
    out << "  iGPU: " << detect_igpu_device_id(hooks).text << "\n";

    const auto status = [](const std::string& path) {
        std::error_code ec;
        return std::filesystem::exists(path, ec) ? "OK" : "MISSING";
    };
    out << "  ESPCN: " << status(paths.espcn_path.value_or(base_path(ESPCN_ONNX))) << "\n";
    out << "  RIFE:  " << status(paths.rife_path.value_or(base_path(RIFE_FLOW_ONNX))) << "\n";
    out.flush();
    const TurboCore turbo(paths.dll_path, out);
    out << "  DLL:   " << (turbo.available() ? "OK" : "MISSING") << "\n";
    out.flush();
}

}  // namespace qex
