// SPDX-License-Identifier: GPL-3.0-or-later
// The launcher's fixed configuration and the pipeline level it chooses.
#pragma once

#include <string>

namespace qex {

// Version shown in the banner, the control panel and the About window.
inline constexpr const char* VERSION = "1.0.0";

// The processing level the launcher chose through the ultra backend chain.
enum class PipelineLevel {
    Ultra,  // Vulkan answered, or the native library loaded
    Turbo,  // the chain came up unavailable, or could not be brought up at all
};

// "ultra" or "turbo".
const char* level_name(PipelineLevel level);

// The configuration the program runs. There is one: the full configuration, ULTRA.
struct LaunchConfig {
    std::string name;      // shown in the control panel's level badge
    std::string pipeline;  // "v5": the ultra pipeline decides the level
    bool dll_enabled;
    std::string label;     // the "[CONFIG]" line and the control panel's footer
};

LaunchConfig full_config();

}  // namespace qex
