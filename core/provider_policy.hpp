// SPDX-License-Identifier: GPL-3.0-or-later
// Which execution providers a session asks for: the provider names, the DirectML-first,
// GPU-first, device and CPU-only lists, and the worker's device providers and label.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/ort_environment.hpp"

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

// True when `providers` names `name`.
bool offers(const std::vector<std::string>& providers, const std::string& name);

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

}  // namespace qex
