// SPDX-License-Identifier: GPL-3.0-or-later
// The GUI application around the control panel: the toolkit's application object, the panel
// window and the tray icon, and the event loop that runs until the panel closes.
#pragma once

#include "app/launch_config.hpp"

namespace qex {

// Builds the panel, runs the GUI event loop and returns when the window has closed (the
// event loop's status). Without a display to open it on, prints why and returns 1.
int create_gui(PipelineLevel level, const LaunchConfig& config);

}  // namespace qex
