// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/gpu_adapters.hpp"

#include <vulkan/vulkan.h>

#include <cstring>
#include <memory>

#include "platform/dynamic_library.hpp"

namespace qex {

namespace {

// Lists the machine's Vulkan adapters by loading the Vulkan loader at run time and making a
// short-lived instance just to enumerate devices. An empty optional means the list could not be
// obtained, while an empty vector means Vulkan answered and has no adapter. Each device's Vulkan
// type is mapped to the program's own on the way out.
GpuAdapterType type_of(VkPhysicalDeviceType type) {
    switch (type) {
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return GpuAdapterType::Integrated;
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return GpuAdapterType::Discrete;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return GpuAdapterType::Virtual;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return GpuAdapterType::Cpu;
        default: return GpuAdapterType::Other;
    }
}

}  // namespace

std::optional<std::vector<GpuAdapter>> list_gpu_adapters(const std::string& loader_file) {
    std::unique_ptr<DynamicLibrary> loader;
    try {
        // The system's Vulkan loader, found by the dynamic loader's own search like the Vulkan
        // probe's (the program's only search-path loads; its own files open by full path).
        loader = DynamicLibrary::from_system_search(loader_file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    auto get_proc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(loader->find_symbol("vkGetInstanceProcAddr"));
    if (get_proc == nullptr) return std::nullopt;
    // Global commands such as this one are looked up with a null instance; the ones further down
    // need the created instance.
    auto create_instance = reinterpret_cast<PFN_vkCreateInstance>(get_proc(nullptr, "vkCreateInstance"));
    if (create_instance == nullptr) return std::nullopt;

    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "corvanta adapter list";
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    const VkResult created = create_instance(&info, nullptr, &instance);
    if (created == VK_ERROR_INCOMPATIBLE_DRIVER) return std::vector<GpuAdapter>{};  // no driver at all
    if (created != VK_SUCCESS) return std::nullopt;

    auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(get_proc(instance, "vkDestroyInstance"));
    auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(get_proc(instance, "vkEnumeratePhysicalDevices"));
    auto properties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
        get_proc(instance, "vkGetPhysicalDeviceProperties"));
    std::optional<std::vector<GpuAdapter>> adapters;
    if (enumerate != nullptr && properties != nullptr) {
        uint32_t count = 0;
        std::vector<VkPhysicalDevice> devices;
        // The first call only asks for the count, the second fills the array and sets count to the
        // number really written.
        VkResult listed = enumerate(instance, &count, nullptr);
        if (listed == VK_SUCCESS) {
            devices.resize(count);
            listed = enumerate(instance, &count, devices.data());
        }
        // VK_INCOMPLETE means a device appeared between the two calls; the entries written are
        // still valid, so they are kept.
        if (listed == VK_SUCCESS || listed == VK_INCOMPLETE) {
            adapters.emplace();
            for (uint32_t i = 0; i < count; ++i) {
                VkPhysicalDeviceProperties props{};
                properties(devices[i], &props);
                // The index is the device's place in Vulkan's enumeration order.
                adapters->push_back(GpuAdapter{static_cast<int>(i), props.deviceName, type_of(props.deviceType)});
            }
        }
    }
    // Runs after a failed enumeration too, and before the loader's library goes out of scope,
    // since the function lives in it.
    if (destroy != nullptr) destroy(instance, nullptr);
    return adapters;
}

}  // namespace qex
