// SPDX-License-Identifier: GPL-3.0-or-later
// The graphics adapters of the machine as the Vulkan loader lists them: what the GPU inference
// path (the runtime's WebGPU provider, which runs on Vulkan here) may run on.
//
// Any thread; each call loads the loader, makes a Vulkan instance, reads the physical devices
// and releases everything again.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qex {

// The Vulkan loader, opened by file name through the system's library search path: the one
// library of another project that is deliberately looked up that way, since where a machine's
// graphics stack lives is the system's business. (On Windows: vulkan-1.dll.)
#if defined(_WIN32)
inline constexpr const char* VULKAN_LOADER_FILE = "vulkan-1.dll";
#else
inline constexpr const char* VULKAN_LOADER_FILE = "libvulkan.so.1";
#endif

enum class GpuAdapterType { Integrated, Discrete, Virtual, Cpu, Other };

struct GpuAdapter {
    int index = 0;  // position in the loader's list
    std::string name;
    GpuAdapterType type = GpuAdapterType::Other;
};

// "integrated", "discrete", "virtual", "cpu" or "other".
const char* gpu_adapter_type_name(GpuAdapterType type);

// The environment variable that lets a software Vulkan device serve inference (tests only: such
// a device is many times slower than the CPU provider).
inline constexpr const char* ALLOW_SOFTWARE_GPU_ENV = "QEX_ALLOW_SOFTWARE_GPU";
// True when QEX_ALLOW_SOFTWARE_GPU=1.
bool software_gpu_allowed();

// The adapter GPU inference prefers among `adapters` (integrated, then discrete, then virtual,
// then, when allowed, a software device; never one of an unknown kind), or nothing.
std::optional<GpuAdapter> preferred_gpu_adapter(const std::vector<GpuAdapter>& adapters, bool allow_software);

// The adapters in the loader's order, or nothing when there is no usable Vulkan loader or no
// instance can be made. An empty list means a loader without any driver.
std::optional<std::vector<GpuAdapter>> list_gpu_adapters(const std::string& loader_file = VULKAN_LOADER_FILE);

}  // namespace qex
