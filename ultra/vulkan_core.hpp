// SPDX-License-Identifier: GPL-3.0-or-later
// VulkanCore: the per-pixel backend of the ultra pipeline. It offers the FrameCore operation set
// and decides once, at construction, where that work runs, along a chain of three:
//
//   1. Vulkan answered the probe  -> available, device_name "Vulkan {major}.{minor}.{patch}",
//                                    no fallback; every operation runs the reference operations.
//   2. Vulkan silent, native library loads
//                                 -> available, device_name "AVX2 DLL (fallback)"; every
//                                    operation, init_context and cleanup go to a TurboCore.
//   3. Vulkan silent, no native library
//                                 -> unavailable, device_name "none"; reference operations.
//
// Vulkan is only probed, never used for computation: the probe opens the loader, calls
// vkEnumerateInstanceVersion and creates no instance. has_native_vulkan() is therefore always
// false. Before the first VulkanCore of a process is built, the process asks for a 1 ms timer
// resolution (never withdrawn).
//
// Thread contract: as FrameCore. The outcome never changes after construction.
#pragma once

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "core/delegating_core.hpp"
#include "core/turbo_core.hpp"
#include "platform/gpu_adapters.hpp"

namespace qex {

inline constexpr const char* VULKAN_FALLBACK_DEVICE_NAME = "AVX2 DLL (fallback)";

// "Vulkan {major}.{minor}.{patch}" of a packed Vulkan API version; the variant bits 29-31 are
// ignored. 0x403113 gives "Vulkan 1.3.275".
std::string vulkan_version_name(uint32_t packed_version);

// Asks the loader `loader_file` for the instance API version. Returns the version name, or
// nothing when the loader cannot be opened, lacks vkEnumerateInstanceVersion (a Vulkan 1.0
// loader) or answers with a result code other than VK_SUCCESS. Prints nothing, throws nothing.
std::optional<std::string> probe_vulkan(const std::string& loader_file = VULKAN_LOADER_FILE);

class VulkanCore : public DelegatingCore {
public:
    // loader_file: the Vulkan loader to probe. turbo_library_path: the native library the TurboCore
    // fallback loads (default: TURBO_LIBRARY_FILE in the base directory). Construction messages
    // of this core and of its TurboCore go to `out`.
    explicit VulkanCore(const std::string& loader_file = VULKAN_LOADER_FILE,
                        std::optional<std::string> turbo_library_path = std::nullopt,
                        std::ostream& out = std::cout);
    ~VulkanCore() override;
    VulkanCore(const VulkanCore&) = delete;
    VulkanCore& operator=(const VulkanCore&) = delete;

    bool available() const override { return _available; }
    const std::string& device_name() const { return _device_name; }
    // No compute shaders are dispatched in any outcome.
    bool has_native_vulkan() const { return false; }
    // The TurboCore the operations go to, or nullptr (Vulkan answered, or no native library).
    const TurboCore* fallback() const { return _fallback; }

private:
    bool _available = false;
    std::string _device_name = "none";
    TurboCore* _fallback = nullptr;   // the core in _ops when the native library serves
};

}  // namespace qex
