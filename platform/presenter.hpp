// A window of our own that shows frames, and the moment each reached the screen. Two ways:
//  - OpenGL: each frame is uploaded as a texture and drawn scaled to the window, the buffer
//    swap waits for the display's refresh (swap interval 1);
//  - shared memory: each frame is scaled to the window and converted on the CPU into a buffer
//    the display server reads directly (on X11, MIT-SHM). Where OpenGL is rendered in software
//    (no GPU driver, a virtual display), this costs a fraction of the texture upload, draw and
//    swap, which the same CPU would carry out; there is no wait for the refresh.
// The automatic choice takes shared memory where the OpenGL renderer is software or there is
// no OpenGL, else OpenGL.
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

enum class PresentPath { automatic, opengl, shared_memory };

class Presenter {
public:
    // Opens and shows a window titled `title` over `area` (screen coordinates) that presents
    // along `path`. Throws PresenterError when there is no display or it cannot present that way.
    static std::unique_ptr<Presenter> open(const std::string& title, const cv::Rect& area,
                                           PresentPath path = PresentPath::automatic);

    virtual ~Presenter() = default;

    // Shows `bgr` (CV_8UC3) stretched to the window; returns once the frame is on its way to the
    // screen (swapped, or copied by the display server).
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

    // How frames are shown: "OpenGL" or "shared memory".
    virtual const char* path_name() const = 0;
};

}  // namespace qex
