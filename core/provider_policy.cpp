// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/provider_policy.hpp"

#include <algorithm>

#include "platform/gpu_adapters.hpp"

namespace qex {

namespace {

// An empty function and one that throws both give an empty list, which leads the callers to their
// CPU branch.
std::vector<std::string> offered_or_none(const AvailableProvidersFn& available) {
    try {
        if (available) return available();
    } catch (...) {
        // A runtime that cannot list its providers offers none that could be relied on.
    }
    return {};
}

}  // namespace

bool offers(const std::vector<std::string>& providers, const std::string& name) {
    return std::find(providers.begin(), providers.end(), name) != providers.end();
}

// Asks for the list itself, inside its own try, so a failure here ends in the CPU-only list even
// when an earlier query succeeded.
ProviderList directml_first_providers(const AvailableProvidersFn& available) {
    try {
        if (available && offers(available(), DML_PROVIDER)) {
            return {ProviderSpec{DML_PROVIDER, {}}, ProviderSpec{CPU_PROVIDER, {}}};
        }
    } catch (...) {
        // Not being able to ask leaves the CPU-only list.
    }
    return cpu_only_providers();
}

bool machine_has_usable_gpu() {
    const std::optional<std::vector<GpuAdapter>> adapters = list_gpu_adapters();
    // False both when the adapters could not be listed and when none of them is preferred.
    return adapters && preferred_gpu_adapter(*adapters, software_gpu_allowed()).has_value();
}

ProviderList gpu_first_providers(const AvailableProvidersFn& available, const UsableGpuFn& usable_gpu) {
    const std::vector<std::string> offered = offered_or_none(available);
    if (offers(offered, DML_PROVIDER)) return directml_first_providers(available);
    // The order matters: the machine's adapters are queried only once WebGPU is known to be
    // offered. An empty usable_gpu counts as no GPU.
    if (offers(offered, WEBGPU_PROVIDER) && usable_gpu && usable_gpu()) {
        return {webgpu_providers().front(), ProviderSpec{CPU_PROVIDER, {}}};
    }
    return cpu_only_providers();
}

ProviderList directml_device_providers(int device_id) {
    return {ProviderSpec{DML_PROVIDER, {{"device_id", std::to_string(device_id)}}}};
}

ProviderList cpu_only_providers() {
    return {ProviderSpec{CPU_PROVIDER, {}}};
}

ProviderList webgpu_providers() {
    return {ProviderSpec{WEBGPU_PROVIDER, {{"powerPreference", "low-power"}}}};
}

ProviderList gpu_device_providers(int device_id, const AvailableProvidersFn& available) {
    const std::vector<std::string> offered = offered_or_none(available);
    // Only DirectML uses device_id; the WebGPU and CPU lists are the same for every adapter.
    if (offers(offered, DML_PROVIDER)) return directml_device_providers(device_id);
    if (offers(offered, WEBGPU_PROVIDER)) return webgpu_providers();
    return cpu_only_providers();
}

// Tests the providers in the same order as gpu_device_providers; a change to one needs the same
// change in the other, or the label names a device that is not the one requested.
std::string gpu_device_label(int device_id, const AvailableProvidersFn& available) {
    const std::vector<std::string> offered = offered_or_none(available);
    if (offers(offered, DML_PROVIDER)) return "DML (device_id=" + std::to_string(device_id) + ")";
    if (offers(offered, WEBGPU_PROVIDER)) return "iGPU";
    return "CPU";
}

bool has_accelerator(const ProviderList& providers) {
    // An empty list gives false.
    return std::any_of(providers.begin(), providers.end(),
                       [](const ProviderSpec& spec) { return spec.name != CPU_PROVIDER; });
}

}  // namespace qex
