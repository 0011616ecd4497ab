// SPDX-License-Identifier: GPL-3.0-or-later
// The Wayland presenter. Internal to platform/linux/.
#pragma once

#include <memory>
#include <string>

#include "platform/presenter.hpp"

namespace qex {

// A layer-shell overlay surface over `area` (compositor coordinates). Throws PresenterError
// when there is no Wayland display or the compositor offers no layer-shell.
std::unique_ptr<Presenter> open_layer_shell_presenter(const std::string& title, const cv::Rect& area);

}  // namespace qex
