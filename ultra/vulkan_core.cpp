// SPDX-License-Identifier: GPL-3.0-or-later
#include "ultra/vulkan_core.hpp"

#include <cstdio>
#include <exception>
#include <mutex>

#include "platform/dynamic_library.hpp"
#include "platform/timer_resolution.hpp"

namespace qex {

namespace {

constexpr int32_t VK_SUCCESS = 0;
using EnumerateInstanceVersionFn = int32_t (*)(uint32_t*);

// The ultra component asks once per process for a fine timer, before its first backend exists.
void request_timer_resolution_once() {
    static std::once_flag once;
    std::call_once(once, [] { request_fine_timer_resolution(); });
}

}  // namespace

std::string vulkan_version_name(uint32_t packed_version) {
    const unsigned major = (packed_version >> 22) & 0x7Fu;
    const unsigned minor = (packed_version >> 12) & 0x3FFu;
    const unsigned patch = packed_version & 0xFFFu;
    char text[48];
    std::snprintf(text, sizeof text, "Vulkan %u.%u.%u", major, minor, patch);
    return text;
}

std::optional<std::string> probe_vulkan(const std::string& loader_file) {
    try {
        // The one deliberate search-path load of the program: the Vulkan loader is the
        // system's, found by the dynamic loader's own search as every Vulkan program finds it.
        // Our own files (the native library, the models) are only ever opened by full path.
        // The loader is released again when the probe returns: nothing uses it afterwards.
        const auto loader = DynamicLibrary::from_system_search(loader_file);
        auto enumerate = reinterpret_cast<EnumerateInstanceVersionFn>(
            loader->find_symbol("vkEnumerateInstanceVersion"));
        if (enumerate == nullptr) return std::nullopt;  // a Vulkan 1.0 loader
        uint32_t version = 0;
        if (enumerate(&version) != VK_SUCCESS) return std::nullopt;
        return vulkan_version_name(version);
    } catch (const std::exception&) {
        return std::nullopt;  // no loader
    }
}

VulkanCore::VulkanCore(const std::string& loader_file, std::optional<std::string> turbo_library_path,
                       std::ostream& out) {
    request_timer_resolution_once();

    if (std::optional<std::string> name = probe_vulkan(loader_file)) {
        _device_name = *name;
        _available = true;
        out << "  [VulkanCore] Vulkan compute ready on: " << _device_name << "\n";
        return;
    }

    out << "  [VulkanCore] Vulkan not available, trying AVX2 DLL fallback...\n";
    auto turbo = std::make_unique<TurboCore>(std::move(turbo_library_path), out);
    if (turbo->available()) {
        _fallback = turbo.get();
        _ops = std::move(turbo);
        _available = true;
        _device_name = VULKAN_FALLBACK_DEVICE_NAME;
        out << "  [VulkanCore] Using AVX2 DLL fallback\n";
    } else {
        out << "  [VulkanCore] Native library unavailable too; using the array-math reference path\n";
    }
}

VulkanCore::~VulkanCore() = default;

}  // namespace qex
