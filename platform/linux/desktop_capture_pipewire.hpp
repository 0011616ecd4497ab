// SPDX-License-Identifier: GPL-3.0-or-later
// The PipeWire capturer behind DesktopCapture::open_screencast. Internal to platform/linux/
// (and its tests, which feed it from a PipeWire source of their own).
#pragma once

#include <memory>

#include "platform/desktop_capture.hpp"
#include "platform/linux/screencast_portal.hpp"

namespace qex {

// Captures the PipeWire node `stream.node`, through `stream.pipewire_fd` (taken over) or, when
// that is -1, through this user's PipeWire daemon. `portal`: the session that made the stream,
// kept as long as the capturer (may be null).
std::shared_ptr<DesktopCapture> open_pipewire_capture(const ScreenCastStream& stream,
                                                      std::unique_ptr<ScreenCastPortal> portal);

}  // namespace qex
