// SPDX-License-Identifier: GPL-3.0-or-later
// Continuous capture of the whole desktop, or of one window, as blue-green-red images.
//
// open() connects to the desktop; open_window() to one top-level window, which is then captured
// alone, at its own size, also where other windows cover it. start() begins capturing on a
// background thread of the capturer's own, at up to the given rate, always keeping only the
// newest frame. Where the desktop reports which content changed (on X11: the Damage
// extension), a frame is taken only after a change, so the capture rate follows the game's.
// latest_frame() hands out each captured frame once: the newest one not handed out before, or
// nothing. It never blocks beyond a short lock. Windows registered with
// WindowStyler::exclude_from_capture never appear in a desktop frame: what lies under them is
// captured instead.
//
// Thread contract: open/start/stop on one thread; latest_frame on any one thread, also while
// stop runs on another (it then returns nothing). A returned frame is never written again; it
// stays valid for as long as the caller holds it. stop waits a bounded time for the capturer's
// thread (a display server that no longer answers cannot hold it up for longer).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "platform/native_window.hpp"

namespace qex {

class CaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What was captured is gone for good (the captured window was closed): no frame will follow.
class CaptureEnded : public CaptureError {
public:
    using CaptureError::CaptureError;
};

class DesktopCapture {
public:
    // How long stop() waits for the capturer's thread before leaving it to end on its own.
    static constexpr std::chrono::milliseconds STOP_WAIT{2000};

    // Connects to the desktop for blue-green-red frames. Throws CaptureError with a readable
    // reason when there is no desktop to capture or it lacks what capture needs.
    static std::shared_ptr<DesktopCapture> open();

    // Connects to the desktop to capture `window` alone (its frames have the window's size and
    // follow its resizes). Throws CaptureError when the window does not exist or cannot be
    // captured.
    static std::shared_ptr<DesktopCapture> open_window(NativeWindow window);

    // Connects through the desktop portal's ScreenCast (Wayland desktops): a window's stream
    // where the desktop offers one (the user picks the window), else a whole output's. A
    // whole output also holds whatever we show on it, so it is taken only when
    // `allow_output` (nothing of ours is on screen); otherwise this throws CaptureError
    // saying so. `token_file` keeps the portal's restore token between runs, so the desktop
    // asks the user once. Throws CaptureError when there is no portal or the user refuses.
    static std::shared_ptr<DesktopCapture> open_screencast(const std::filesystem::path& token_file, bool allow_output);

    virtual ~DesktopCapture() = default;

    // Starts capturing at up to `target_fps` frames per second. Throws CaptureError.
    virtual void start(int target_fps) = 0;

    // The newest frame (CV_8UC3, continuous) not returned before, or nullptr. The capturer never
    // writes into a frame it has handed out while anyone still holds it (its buffers are reused
    // only once they are free), so the frame can be kept as it is. Throws
    // CaptureEnded once the captured window has closed and its last frame was handed out, and
    // CaptureError when capturing has failed; the text says why.
    virtual std::shared_ptr<const cv::Mat> latest_frame() = 0;

    // Waits up to `seconds` until latest_frame has something to say (a new frame, the end, a
    // failure, or stop was called); true when it has. A capturer that cannot wait returns false
    // at once, and the caller sleeps as it would have.
    virtual bool wait_for_frame(double seconds) {
        (void)seconds;
        return false;
    }

    // Ends capturing; later calls of latest_frame return nothing. Safe to call twice.
    virtual void stop() = 0;

    // Size in pixels of what is captured now: the screen (it follows the screen's size
    // changes), or the window. Any thread.
    virtual int width() const = 0;
    virtual int height() const = 0;

    // The window captured alone, or 0 when the whole desktop is captured.
    virtual NativeWindow window() const { return 0; }
};

}  // namespace qex
