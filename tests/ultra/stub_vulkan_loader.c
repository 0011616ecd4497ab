// SPDX-License-Identifier: GPL-3.0-or-later
/* A stand-in for the Vulkan loader, built in several variants from this one file:
 *   STUB_RESULT   the result code vkEnumerateInstanceVersion returns (0 = VK_SUCCESS)
 *   STUB_VERSION  the packed version it writes on success
 *   STUB_NO_ENTRY leave vkEnumerateInstanceVersion out, like a Vulkan 1.0 loader
 * Creating an instance is never expected of the probe: vkCreateInstance aborts. */
#include <stdint.h>
#include <stdlib.h>

#define STUB_EXPORT __attribute__((visibility("default")))

#ifndef STUB_NO_ENTRY
STUB_EXPORT int32_t vkEnumerateInstanceVersion(uint32_t* api_version) {
    /* The caller must hand over a variable that starts at 0. */
    if (api_version == NULL || *api_version != 0u) return -3; /* VK_ERROR_INITIALIZATION_FAILED */
    if (STUB_RESULT != 0) return STUB_RESULT;
    *api_version = (uint32_t)(STUB_VERSION);
    return 0;
}
#endif

STUB_EXPORT int32_t vkCreateInstance(const void* create_info, const void* allocator, void* instance) {
    (void)create_info;
    (void)allocator;
    (void)instance;
    abort();
}

STUB_EXPORT void* vkGetInstanceProcAddr(void* instance, const char* name) {
    (void)instance;
    (void)name;
    return NULL;
}
