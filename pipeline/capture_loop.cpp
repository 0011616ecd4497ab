// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/capture_loop.hpp"

#include <algorithm>

namespace qex {

CaptureLoopEnd run_capture_loop(DesktopCapture& capture, FrameCore& core, CaptureRingBuffer& ring,
                                const std::atomic<bool>& stop, const Clock& clock, double min_interval) {
    ImageHandle previous;                    // the last frame pushed; the very image the ring holds
    std::shared_ptr<const cv::Mat> waiting;  // the newest new frame while the cap is closed
    double waiting_since = 0.0;
    double cap_open_at = 0.0;                // 0: the first frame always passes
    while (!stop) {
        std::shared_ptr<const cv::Mat> frame;
        try {
            frame = capture.latest_frame();
        } catch (const CaptureEnded&) {
            return CaptureLoopEnd::source_gone;
        }
        if (!frame && !waiting) {
            if (!capture.wait_for_frame(CAPTURE_WAIT)) clock.sleep(CAPTURE_IDLE_SLEEP);
            continue;
        }
        // Only a frame whose pixels did not change is dropped: a small moving object is motion.
        // A frame of another size than the last accepted one is never a duplicate.
        if (frame && !(previous && previous->size() == frame->size() && core.is_unchanged(*previous, *frame))) {
            waiting = std::move(frame);
            waiting_since = clock.now();
        }
        if (!waiting) continue;  // a frame that did not change; the next pass waits for another
        const double now = clock.now();
        if (min_interval > 0.0 && now < cap_open_at) {
            // The cap is closed: sleep until it opens (the stop flag is still seen in time) and
            // take whatever frame is newest then.
            clock.sleep(std::min(cap_open_at - now, CAPTURE_WAIT));
            continue;
        }
        // The frame's time is when it became acceptable: its arrival, or the cap's opening.
        const double acceptable_at = std::max(waiting_since, cap_open_at);
        if (min_interval > 0.0) cap_open_at = acceptable_at + min_interval;
        previous = std::move(waiting);
        waiting.reset();
        ring.push(previous, acceptable_at);
    }
    return CaptureLoopEnd::stopped;
}

}  // namespace qex
