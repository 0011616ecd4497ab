// SPDX-License-Identifier: GPL-3.0-or-later
/* A Vulkan layer for tests: passes everything through to the driver, except that after a
 * chosen number of queue submissions every further submission reports VK_ERROR_DEVICE_LOST, as
 * a GPU that hangs or is reset does. QEX_VK_LOSE_AFTER_SUBMITS=N sets the number (default 0:
 * the very first submission fails).
 *
 * Enabled per process: VK_LAYER_PATH=<directory of its manifest>
 * VK_INSTANCE_LAYERS=VK_LAYER_QEX_device_lost. */
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

// Sits in the Vulkan call chain and makes queue submissions fail once a process-wide count is
// reached. The two vkGet*ProcAddr entry points give out this layer's own functions for the names
// it intercepts and forward other lookups down the chain. Creating an instance or device takes the
// next layer's entry points from the loader's chain, calls down, and records them in one shared
// table. A submission first consults the counter, then finds its device's entry in that table, so
// the device must have been created through this layer.
#define EXPORT __attribute__((visibility("default")))
// Instances and devices share this room, and entries are never removed, so it limits how many are
// created over the process's life, not how many exist at once.
#define MAX_HANDLES 64

/* Next links of the chain, keyed by the loader's dispatch table pointer (the first word of
 * every dispatchable handle; a device and its queues share it). */
typedef struct {
    void* key;
    // Set for instances only; the three pointers after it are set for devices only. The others
    // stay NULL from add().
    PFN_vkGetInstanceProcAddr next_gipa;
    PFN_vkGetDeviceProcAddr next_gdpa;
    PFN_vkQueueSubmit next_submit;
    PFN_vkQueueSubmit2 next_submit2;
} Link;

static Link links[MAX_HANDLES];
static int link_count;
// Counts both kinds of submission on all devices together; atomic because different queues may be
// submitted to from different threads.
static atomic_int submissions;

// Works only for dispatchable handles such as instances, devices and queues; a fence, for example,
// has no such first word.
static void* key_of(const void* handle) { return *(void* const*)handle; }

static Link* find(const void* handle) {
    void* key = key_of(handle);
    for (int i = 0; i < link_count; ++i)
        if (links[i].key == key) return &links[i];
    return NULL;
}

// Reads the key out of the handle, so call it only after the next layer has created the object.
// Returns NULL when the table is full.
static Link* add(const void* handle) {
    if (link_count == MAX_HANDLES) return NULL;
    Link* link = &links[link_count++];
    memset(link, 0, sizeof *link);
    link->key = key_of(handle);
    return link;
}

// Counts the call and compares the count from before it. With a limit of 2, the calls see 0, 1, 2:
// two pass, the third and later ones fail. Calls count, not the batches within them, and text that
// is no number gives a limit of 0.
static int lost(void) {
    const char* after = getenv("QEX_VK_LOSE_AFTER_SUBMITS");
    const int limit = after != NULL ? atoi(after) : 0;
    return atomic_fetch_add(&submissions, 1) >= limit;
}

static VKAPI_ATTR VkResult VKAPI_CALL layer_QueueSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo* info,
                                                        VkFence fence) {
    // Returns before the driver sees anything: the work is not queued and the fence is not passed
    // on to be signalled.
    if (lost()) return VK_ERROR_DEVICE_LOST;
    return find(queue)->next_submit(queue, count, info, fence);
}

static VKAPI_ATTR VkResult VKAPI_CALL layer_QueueSubmit2(VkQueue queue, uint32_t count, const VkSubmitInfo2* info,
                                                         VkFence fence) {
    if (lost()) return VK_ERROR_DEVICE_LOST;
    return find(queue)->next_submit2(queue, count, info, fence);
}

static VKAPI_ATTR VkResult VKAPI_CALL layer_CreateInstance(const VkInstanceCreateInfo* info,
                                                           const VkAllocationCallbacks* alloc, VkInstance* instance) {
    VkLayerInstanceCreateInfo* chain = (VkLayerInstanceCreateInfo*)info->pNext;
    // The list may also hold the application's structures and loader entries of the same type for
    // other purposes, so both the type and the function must match.
    while (chain != NULL && !(chain->sType == VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO &&
                              chain->function == VK_LAYER_LINK_INFO))
        chain = (VkLayerInstanceCreateInfo*)chain->pNext;
    if (chain == NULL) return VK_ERROR_INITIALIZATION_FAILED;
    PFN_vkGetInstanceProcAddr next_gipa = chain->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    // Moves the chain on for the layer below. Without this it would read this layer's entry, whose
    // next pointers lead to itself. The pointer for this layer must be taken before the move.
    chain->u.pLayerInfo = chain->u.pLayerInfo->pNext;
    PFN_vkCreateInstance create = (PFN_vkCreateInstance)next_gipa(VK_NULL_HANDLE, "vkCreateInstance");
    const VkResult result = create(info, alloc, instance);
    // A failed creation leaves no handle to read a key from, so nothing is recorded.
    if (result != VK_SUCCESS) return result;
    Link* link = add(*instance);
    if (link == NULL) return VK_ERROR_OUT_OF_HOST_MEMORY;
    link->next_gipa = next_gipa;
    return VK_SUCCESS;
}

static VKAPI_ATTR VkResult VKAPI_CALL layer_CreateDevice(VkPhysicalDevice physical, const VkDeviceCreateInfo* info,
                                                         const VkAllocationCallbacks* alloc, VkDevice* device) {
    VkLayerDeviceCreateInfo* chain = (VkLayerDeviceCreateInfo*)info->pNext;
    while (chain != NULL && !(chain->sType == VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO &&
                              chain->function == VK_LAYER_LINK_INFO))
        chain = (VkLayerDeviceCreateInfo*)chain->pNext;
    if (chain == NULL) return VK_ERROR_INITIALIZATION_FAILED;
    // The device chain carries both lookups: the instance one finds vkCreateDevice, the device one
    // finds the submit functions after creation.
    PFN_vkGetInstanceProcAddr next_gipa = chain->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    PFN_vkGetDeviceProcAddr next_gdpa = chain->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    chain->u.pLayerInfo = chain->u.pLayerInfo->pNext;
    PFN_vkCreateDevice create = (PFN_vkCreateDevice)next_gipa(VK_NULL_HANDLE, "vkCreateDevice");
    const VkResult result = create(physical, info, alloc, device);
    if (result != VK_SUCCESS) return result;
    Link* link = add(*device);
    if (link == NULL) return VK_ERROR_OUT_OF_HOST_MEMORY;
    link->next_gdpa = next_gdpa;
    link->next_submit = (PFN_vkQueueSubmit)next_gdpa(*device, "vkQueueSubmit");
    link->next_submit2 = (PFN_vkQueueSubmit2)next_gdpa(*device, "vkQueueSubmit2");
    // A driver may offer this function only through the extension, under the KHR name. Both names
    // share one signature, so one pointer serves either.
    if (link->next_submit2 == NULL) link->next_submit2 = (PFN_vkQueueSubmit2)next_gdpa(*device, "vkQueueSubmit2KHR");
    return VK_SUCCESS;
}

// Declared ahead because device_function returns its address while its body calls device_function.
EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char* name);

// NULL means the name is not intercepted and the caller must ask further down the chain.
static PFN_vkVoidFunction device_function(const char* name) {
    if (strcmp(name, "vkGetDeviceProcAddr") == 0) return (PFN_vkVoidFunction)vkGetDeviceProcAddr;
    if (strcmp(name, "vkQueueSubmit") == 0) return (PFN_vkVoidFunction)layer_QueueSubmit;
    if (strcmp(name, "vkQueueSubmit2") == 0 || strcmp(name, "vkQueueSubmit2KHR") == 0)
        return (PFN_vkVoidFunction)layer_QueueSubmit2;
    return NULL;
}

EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char* name) {
    PFN_vkVoidFunction own = device_function(name);
    if (own != NULL) return own;
    Link* link = find(device);
    return link != NULL ? link->next_gdpa(device, name) : NULL;
}

EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance, const char* name) {
    if (strcmp(name, "vkGetInstanceProcAddr") == 0) return (PFN_vkVoidFunction)vkGetInstanceProcAddr;
    if (strcmp(name, "vkCreateInstance") == 0) return (PFN_vkVoidFunction)layer_CreateInstance;
    if (strcmp(name, "vkCreateDevice") == 0) return (PFN_vkVoidFunction)layer_CreateDevice;
    // Device functions can be looked up through the instance too; without this, submissions
    // obtained that way would bypass the counter.
    PFN_vkVoidFunction own = device_function(name);
    if (own != NULL) return own;
    // Must come before find, which reads through the handle. With no instance, only the names
    // handled above get an answer.
    if (instance == VK_NULL_HANDLE) return NULL;
    Link* link = find(instance);
    return link != NULL ? link->next_gipa(instance, name) : NULL;
}
