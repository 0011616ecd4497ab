// SPDX-License-Identifier: GPL-3.0-or-later
// OverlayWindow: the one window "QEX v4" in which the real-time pipeline shows its frames,
// through a presenter of our own (OpenGL or shared memory, platform/presenter.hpp; a
// NullPresenter where nothing is shown).
// Overlay mode: full screen, mouse input passes through to the game beneath, above other
// windows, fully opaque, and left out of desktop capture, so capture keeps seeing the game.
// Windowed mode: an ordinary resizable window, also left out of capture. Frames are stretched to
// the window; on the fixed frame path they are first brought to at most 720 rows (max_rows),
// on the game path shown at their own size.
//
// Thread contract: everything runs on the thread that made the window (the driver's main
// thread); showing a frame is also what services the window's events.
#pragma once

#include <iostream>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "platform/native_window.hpp"
#include "platform/presenter.hpp"
#include "platform/screen_layout.hpp"

namespace qex {

class OverlayWindow {
public:
    static constexpr const char* WINDOW_TITLE = "QEX v4";
    static constexpr int MAX_DISPLAY_ROWS = 720;
    static constexpr int MAX_WINDOW_W = 1920;
    static constexpr int MAX_WINDOW_H = 1080;

    // width, height: the output size (the screen size, or the panel size). The window exists
    // when the constructor returns; overlay mode prints its "[Overlay]" lines on `out`.
    // `place`: in overlay mode, the part of the screen covered (a monitor, or the whole
    // screen) and its refresh; an empty area means the screen from its top-left corner at the
    // output size. `path`: how the frames are shown (Presenter::open); `open_presenter` makes
    // the window's presenter (a test double in tests).
    OverlayWindow(int width, int height, bool overlay_mode = true, std::ostream& out = std::cout,
                  const MonitorInfo& place = {}, PresentPath path = PresentPath::automatic,
                  PresenterOpener open_presenter = &Presenter::open, int max_rows = MAX_DISPLAY_ROWS);
    // A window that shows through `presenter` as it is: nothing is placed or styled (a
    // NullPresenter for runs that show nothing).
    OverlayWindow(int width, int height, std::unique_ptr<Presenter> presenter);
    ~OverlayWindow();
    OverlayWindow(const OverlayWindow&) = delete;
    OverlayWindow& operator=(const OverlayWindow&) = delete;

    // Shows `bgr` (unchanged; a scaled copy when its row count is not the display height).
    // False when lower-case q was typed in the window (Shift+Q and Escape do not count).
    bool blit(const cv::Mat& bgr);
    // blit in two steps: stage draws the frame (scaled as blit scales it) without showing it,
    // show_staged shows it. show_staged returns what blit returns.
    void stage(const cv::Mat& bgr);
    bool show_staged();
    // Services the window's events without showing anything and without waiting. False when q
    // was pressed in the window.
    bool service();
    // Closes the window; safe to call twice.
    void destroy();

    // When the last shown frame reached the screen, on the pipeline clock; 0 before the first.
    double last_present_time() const;
    // How frames are shown ("OpenGL", "shared memory"); empty without a window.
    std::string present_path() const;
    // The refresh rate in Hz of the monitor the window covers; 0 when unknown.
    double refresh_rate() const;
    // When the window's monitor refreshes and how early a show must start (on the pipeline
    // clock); an unknown timing (period 0) without a window.
    RefreshTiming refresh_timing() const;
    // False when frames shown go nowhere (a presenter without a window): they need not be drawn.
    bool shows_frames() const { return _presenter && _presenter->shows_frames(); }
    // The part of the screen the overlay was made to cover (overlay mode).
    const MonitorInfo& place() const { return _place; }

    // The size frames are scaled to: at most max_rows rows (none with 0), aspect ratio kept,
    // width truncated.
    static cv::Size display_size(int width, int height, int max_rows = MAX_DISPLAY_ROWS);

    int width() const { return _width; }
    int height() const { return _height; }
    bool overlay_mode() const { return _overlay_mode; }
    cv::Size display_size() const { return {_display_w, _display_h}; }
    // The native window in overlay mode (0 otherwise).
    NativeWindow native_window() const { return _window; }

private:
    void create_overlay(std::ostream& out);
    void create_window();
    void print_place(std::ostream& out) const;

    int _width;
    int _height;
    bool _overlay_mode;
    MonitorInfo _place;
    PresentPath _path;
    std::string _win_name = WINDOW_TITLE;
    NativeWindow _window = 0;
    int _display_w = 0;
    int _display_h = 0;
    PresenterOpener _open_presenter;
    std::unique_ptr<Presenter> _presenter;
};

}  // namespace qex
