// A window of our own that shows frames through OpenGL: each frame is uploaded as a texture
// and drawn scaled to the window, the buffer swap waits for the display's refresh (swap
// interval 1), and the moment the frame reached the screen is kept.
//
// Thread contract: everything runs on the thread that opened the presenter; presenting a
// frame also services the window's events. A presenter whose display went away ignores every
// call (desktop_display_lost() says so).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "platform/native_window.hpp"

namespace qex {

class PresenterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Presenter {
public:
    // Opens and shows a window titled `title` over `area` (screen coordinates). Throws
    // PresenterError when there is no display or it offers no OpenGL.
    static std::unique_ptr<Presenter> open(const std::string& title, const cv::Rect& area);

    virtual ~Presenter() = default;

    // Shows `bgr` (CV_8UC3) stretched to the window; returns once the frame has been swapped.
    virtual void present(const cv::Mat& bgr) = 0;

    // Handles the window's pending events and returns the text typed into it since the last
    // call, as the keyboard layout gives it ("q" for q, "Q" for Shift+Q; Escape gives "\x1b").
    virtual std::string take_typed_text() = 0;

    // When the last presented frame reached the screen, in seconds of std::chrono::steady_clock:
    // the display's own report where the server gives one (GLX_OML_sync_control), else the time
    // the swap had completed. 0 before the first frame.
    virtual double last_present_time() const = 0;
    // Which of the two the presenter uses.
    virtual bool present_time_from_display() const = 0;

    // The refresh rate in Hz of the monitor that shows the window, as the display reports it
    // (RandR); 0 when unknown.
    virtual double refresh_rate() const = 0;

    virtual NativeWindow window() const = 0;
};

}  // namespace qex
