#include "pipeline/capture_loop.hpp"

namespace qex {

CaptureLoopEnd run_capture_loop(DesktopCapture& capture, FrameCore& core, CaptureRingBuffer& ring,
                                const std::atomic<bool>& stop, const Clock& clock) {
    ImageHandle previous;  // the last frame pushed; the very image the ring holds
    while (!stop) {
        std::shared_ptr<const cv::Mat> frame;
        try {
            frame = capture.latest_frame();
        } catch (const CaptureEnded&) {
            return CaptureLoopEnd::source_gone;
        }
        if (!frame) {
            if (!capture.wait_for_frame(CAPTURE_WAIT)) clock.sleep(CAPTURE_IDLE_SLEEP);
            continue;
        }
        // Only a frame whose pixels did not change is dropped: a small moving object is motion.
        // A frame of another size than the last accepted one is never a duplicate.
        if (previous && previous->size() == frame->size() && core.is_unchanged(*previous, *frame)) {
            clock.sleep(CAPTURE_IDLE_SLEEP);
            continue;
        }
        auto copy = std::make_shared<const cv::Mat>(frame->clone());
        previous = copy;
        ring.push(std::move(copy), clock.now());
    }
    return CaptureLoopEnd::stopped;
}

}  // namespace qex
