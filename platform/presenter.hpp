// SPDX-License-Identifier: GPL-3.0-or-later
// A window of our own that shows frames, and the moment each reached the screen. Two ways:
//  - OpenGL: each frame is uploaded as a texture and drawn scaled to the window, the buffer
//    swap waits for the display's refresh (swap interval 1);
//  - shared memory: each frame is scaled to the window and converted on the CPU into a buffer
//    the display server reads directly (on X11, MIT-SHM). Where OpenGL is rendered in software
//    (no GPU driver, a virtual display), this costs a fraction of the texture upload, draw and
//    swap, which the same CPU would carry out; there is no wait for the refresh.
// The automatic choice takes shared memory where the OpenGL renderer is software or there is
// no OpenGL, else OpenGL. Drawing a frame (prepare) and showing it (show_prepared) are separate
// steps, so that a frame can be made ready ahead of the refresh it is meant for and shown at
// that refresh.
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

// layer_shell: on a Wayland desktop, a layer-shell overlay surface of the compositor's (shared
// memory buffers); for overlays only, an ordinary window takes the automatic choice instead.
enum class PresentPath { automatic, opengl, shared_memory, layer_shell };

// When the display refreshes, as a presenter sees it. Times are seconds of
// std::chrono::steady_clock.
struct RefreshTiming {
    double period = 0.0;  // from one refresh to the next; 0 when unknown
    double phase = 0.0;   // one refresh instant; 0 before the first frame was shown
    // True when a swap is shown at the first refresh after it was issued (swap interval 1 in
    // effect): a frame meant for refresh R is shown from within the period before R. False
    // when a frame is on screen as soon as its show completes: it is started swap_seconds
    // before R.
    bool swap_waits = false;
    double swap_seconds = 0.0;  // how long showing a prepared frame takes here (recent median)
};

// The refresh instant nearest to `t`; `t` itself when the timing is unknown.
double nearest_refresh(const RefreshTiming& timing, double t);
// The first refresh instant at or after `t`; `t` itself when the timing is unknown.
double next_refresh(const RefreshTiming& timing, double t);
// When show_prepared must be called for the frame to reach the screen at refresh `target`.
double show_start_for(const RefreshTiming& timing, double target);

class Presenter;
using PresenterOpener = std::unique_ptr<Presenter> (*)(const std::string& title, const cv::Rect& area,
                                                       PresentPath path);

class Presenter {
public:
    // Opens and shows a window titled `title` over `area` (screen coordinates) that presents
    // along `path`. Throws PresenterError when there is no display or it cannot present that way.
    static std::unique_ptr<Presenter> open(const std::string& title, const cv::Rect& area,
                                           PresentPath path = PresentPath::automatic);

    virtual ~Presenter() = default;

    // Draws `bgr` (CV_8UC3) stretched to the window, not shown yet.
    virtual void prepare(const cv::Mat& bgr) = 0;
    // Shows what prepare drew; returns once the frame is on its way to the screen (swapped, or
    // copied by the display server; with swap_waits, once the refresh that shows it has come).
    virtual void show_prepared() = 0;
    // prepare, then show_prepared.
    void present(const cv::Mat& bgr) {
        prepare(bgr);
        show_prepared();
    }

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

    // The display's refresh: its period from the monitor's rate (60 Hz assumed when the display
    // does not say), its phase from the display's own count of refreshes where it reports one
    // (GLX_OML_sync_control), else from the first frame shown.
    virtual RefreshTiming refresh_timing() const = 0;

    virtual NativeWindow window() const = 0;

    // How frames are shown: "OpenGL" or "shared memory".
    virtual const char* path_name() const = 0;

    // False for a presenter that puts nothing on a screen (NullPresenter): frames need not be
    // drawn for it.
    virtual bool shows_frames() const { return true; }
};

}  // namespace qex
