// SPDX-License-Identifier: GPL-3.0-or-later
// The X window a presenter shows its frames in, whatever draws into it (OpenGL or shared
// memory): created over an area of the screen with a given visual, carrying the title,
// _NET_WM_PID, WM_CLASS and WM_DELETE_WINDOW; it keeps its current size and the text typed into
// it. Internal to platform/linux/. Used on the presenter's thread only.
#pragma once

#include <X11/Xlib.h>

#include <functional>
#include <string>

#include <opencv2/core.hpp>

namespace qex::x11 {

class PresenterWindow {
public:
    // Creates the window (not yet mapped) on `display`'s default screen with `visual` and `depth`.
    PresenterWindow(Display* display, const std::string& title, const cv::Rect& area, Visual* visual, int depth);
    // Destroys the window and its colormap unless the connection is broken.
    ~PresenterWindow();
    PresenterWindow(const PresenterWindow&) = delete;
    PresenterWindow& operator=(const PresenterWindow&) = delete;

    // Maps the window and waits (at most a few seconds) until the server says it is mapped.
    void map_and_wait();
    // Handles the pending events: typed text is kept, size changes followed, every other event
    // goes to the callback of on_other_event.
    void handle_events();
    // Where the events the window does not handle itself go (a presenter's completion events).
    void on_other_event(std::function<void(const XEvent&)> callback) { _other = std::move(callback); }
    // The text typed since the last call, as the keyboard layout gives it.
    std::string take_typed_text();

    Window id() const { return _window; }
    int width() const { return _width; }
    int height() const { return _height; }

private:
    Display* _display;
    Colormap _colormap = 0;
    Window _window = 0;
    int _width = 1;
    int _height = 1;
    std::string _typed;
    std::function<void(const XEvent&)> _other;
};

}  // namespace qex::x11
