// SPDX-License-Identifier: GPL-3.0-or-later
// The launcher's way into the ultra component. The component is optional in the build
// (QEX_HAVE_ULTRA); without it the level choice falls back to turbo.
#include "app/launcher.hpp"

#if QEX_HAVE_ULTRA
#include "ultra/vulkan_core.hpp"
#endif

namespace qex {

UltraBringUp default_ultra_bring_up() {
#if QEX_HAVE_ULTRA
    return [] {
        // Built only to read the outcome; no context is created and it is released at once.
        VulkanCore core;
        return UltraChainResult{core.available(), core.device_name()};
    };
#else
    return {};
#endif
}

}  // namespace qex
