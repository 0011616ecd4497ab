// SPDX-License-Identifier: GPL-3.0-or-later
// The capture thread's loop: polls the desktop capture, drops frames that repeat the last
// accepted one, and pushes every other frame, with its time, into the capture ring (the frame
// itself: the capturer never rewrites a frame that is still held).
// With a frame-rate cap (min_interval > 0) a frame is accepted at most once per interval: the
// newest new frame waits until the cap opens, and the next opening counts from when the accepted
// frame became acceptable (its arrival, or the opening if later), so a late pass never pushes
// later frames back. Every reader of the ring (worker and display) thus sees the same frames.
// A frame's timestamp in the ring is the moment it became acceptable.
//
// Thread contract: runs on the capture thread ("Capture") until `stop` is set; uses only the
// capturer's latest_frame, the core's is_unchanged (no context state) and the ring's push.
#pragma once

#include <atomic>

#include "core/frame_core.hpp"
#include "pipeline/pipeline_clock.hpp"
#include "pipeline/ring_buffer.hpp"
#include "platform/desktop_capture.hpp"

namespace qex {

inline constexpr double CAPTURE_IDLE_SLEEP = 0.0001;  // seconds, when there is nothing new
// Longest wait for the capturer's next frame where it can wait: no polling while the game draws
// nothing, and `stop` is still seen within this time.
inline constexpr double CAPTURE_WAIT = 0.01;

enum class CaptureLoopEnd {
    stopped,      // `stop` was found set
    source_gone,  // the capturer reported that what it captured is gone (a window closed)
};

// Returns when `stop` is found set (tested before every pass) or when the captured source is
// gone. Other errors of the capturer or the duplicate test propagate to the caller.
CaptureLoopEnd run_capture_loop(DesktopCapture& capture, FrameCore& core, CaptureRingBuffer& ring,
                                const std::atomic<bool>& stop, const Clock& clock = pipeline_clock(),
                                double min_interval = 0.0);

}  // namespace qex
