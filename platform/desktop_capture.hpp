// Continuous capture of the whole desktop, as blue-green-red images.
//
// open() connects to the desktop; start() begins capturing on a background thread of the
// capturer's own, at up to the given rate, always keeping only the newest frame. latest_frame()
// hands out each captured frame once: the newest one not handed out before, or nothing. It
// never blocks beyond a short lock. Windows registered with WindowStyler::exclude_from_capture
// never appear in a frame: what lies under them is captured instead.
//
// Thread contract: open/start/stop on one thread; latest_frame on any one thread, also while
// stop runs on another (it then returns nothing). A returned frame is never written again; it
// stays valid for as long as the caller holds it.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

namespace qex {

class CaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DesktopCapture {
public:
    // Connects to the desktop for blue-green-red frames. Throws CaptureError with a readable
    // reason when there is no desktop to capture or it lacks what capture needs.
    static std::shared_ptr<DesktopCapture> open();

    virtual ~DesktopCapture() = default;

    // Starts capturing at up to `target_fps` frames per second. Throws CaptureError.
    virtual void start(int target_fps) = 0;

    // The newest frame (CV_8UC3, continuous, the size of the screen) not returned before, or
    // nullptr. Throws CaptureError when capturing has failed; the text says why.
    virtual std::shared_ptr<const cv::Mat> latest_frame() = 0;

    // Ends capturing; later calls of latest_frame return nothing. Safe to call twice.
    virtual void stop() = 0;

    // Screen size in pixels.
    virtual int width() const = 0;
    virtual int height() const = 0;
};

}  // namespace qex
