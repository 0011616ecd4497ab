// SPDX-License-Identifier: GPL-3.0-or-later
// The launcher: the program's default entry. It prints the banner and
// the configuration, chooses the pipeline level through the ultra backend chain and opens the
// control panel, which runs until its window closes.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "app/launch_config.hpp"

namespace qex {

// What the ultra backend chain reported when it came up.
struct UltraChainResult {
    bool available = false;
    std::string device_name;
};

// Brings the ultra backend chain up once and releases it again; throws when the ultra
// component cannot be brought up. An empty function means the component is not in the build.
using UltraBringUp = std::function<UltraChainResult()>;

// This build's bring-up: one VulkanCore (default loader and native library) when the ultra
// component is built in, an empty function otherwise.
UltraBringUp default_ultra_bring_up();

void print_banner(std::ostream& out);
void print_config(const LaunchConfig& config, std::ostream& out);

// The level choice: brings up the chain and prints the pipeline line.
PipelineLevel choose_level(const LaunchConfig& config, const UltraBringUp& bring_up,
                           std::ostream& out);

// The whole program; returns its exit status.
int run_launcher(int argc, char** argv);

}  // namespace qex
