// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded into the sanitizer test runs (CMakePresets.json, asan): Mesa's Vulkan drivers and
// layers stay loaded when the Vulkan loader closes them, so that LeakSanitizer, which checks at
// the end of the process, still knows their modules. A block a closed driver leaves behind is
// otherwise reported against an "<unknown module>", which no suppression can name; kept loaded,
// the driver's own data still reaches what it allocated. Every other library closes as usual.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <string.h>

static int is_kept(void* handle) {
    struct link_map* map = NULL;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == NULL || map->l_name == NULL) return 0;
    const char* slash = strrchr(map->l_name, '/');
    const char* name = slash ? slash + 1 : map->l_name;
    return strncmp(name, "libvulkan_", 10) == 0 || strncmp(name, "libVkLayer_MESA_", 16) == 0;
}

int dlclose(void* handle) {
    static int (*real_dlclose)(void*);
    if (real_dlclose == NULL) real_dlclose = (int (*)(void*))dlsym(RTLD_NEXT, "dlclose");
    if (is_kept(handle)) return 0;
    return real_dlclose(handle);
}
