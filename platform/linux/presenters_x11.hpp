// SPDX-License-Identifier: GPL-3.0-or-later
// The X11 presenters and what chooses between them. Internal to platform/linux/.
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <string>

#include "platform/presenter.hpp"
#include "platform/show_times.hpp"

namespace qex {

std::unique_ptr<Presenter> open_gl_presenter(const std::string& title, const cv::Rect& area);
std::unique_ptr<Presenter> open_shared_memory_presenter(const std::string& title, const cv::Rect& area);

// True when `display` renders OpenGL in software (Mesa's llvmpipe or softpipe, as the driver
// reports through GLX_MESA_query_renderer) or offers no OpenGL at all. A driver that does not
// say counts as hardware.
bool gl_renderer_is_software(Display* display);

}  // namespace qex
