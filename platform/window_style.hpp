// SPDX-License-Identifier: GPL-3.0-or-later
// Finding a top-level window by its title and giving it the attributes of a full-screen overlay:
// mouse input passes through it, it stays above other windows, it is fully opaque, and desktop
// capture (desktop_capture.hpp) leaves it out.
//
// Each operation reports whether it took effect; none throws. A WindowStyler keeps one
// connection to the desktop and belongs to the thread that made it.
#pragma once

#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "platform/native_window.hpp"

namespace qex {

class WindowStyler {
public:
    WindowStyler();
    ~WindowStyler();
    WindowStyler(const WindowStyler&) = delete;
    WindowStyler& operator=(const WindowStyler&) = delete;

    // False when there is no desktop to talk to; every operation then fails.
    bool available() const;

    // The front-most window whose title is exactly `title`, or 0. Windows appear a moment
    // after a toolkit creates them: the search is repeated for up to `wait_seconds`.
    NativeWindow find_by_title(const std::string& title, double wait_seconds = 0.0);

    // The window covers the whole screen: asks the window manager for full screen, or, with
    // none running, places the window over the screen itself.
    bool cover_screen(NativeWindow window);
    // The window covers `area` of the screen (a monitor): asks the window manager for full
    // screen on the monitor the window is on, or, with none running, places it over `area`.
    bool cover_area(NativeWindow window, const cv::Rect& area);
    // Mouse input goes to whatever lies under the window.
    bool set_click_through(NativeWindow window);
    // The window stays above normal windows.
    bool set_topmost(NativeWindow window);
    // The window is drawn fully opaque (no compositor translucency).
    bool set_opaque(NativeWindow window);
    // Desktop capture never sees the window; it sees what lies beneath.
    bool exclude_from_capture(NativeWindow window);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace qex
