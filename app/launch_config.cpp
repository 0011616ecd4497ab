// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/launch_config.hpp"

namespace qex {

const char* level_name(PipelineLevel level) {
    return level == PipelineLevel::Ultra ? "ultra" : "turbo";
}

LaunchConfig full_config() {
    return LaunchConfig{"ULTRA", "v5", true, "ULTRA [Vulkan]"};
}

}  // namespace qex
