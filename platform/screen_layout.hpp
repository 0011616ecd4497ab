// SPDX-License-Identifier: GPL-3.0-or-later
// The screen and its monitors as the display reports them (on X11: RandR, monitors of RandR
// 1.5 where the server has them), and a watch that says when they changed.
//
// Thread contract: current_screen_layout and window_screen_area open a connection of their own
// and may be called from any thread. A ScreenWatch belongs to the thread that opened it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/native_window.hpp"

namespace qex {

struct MonitorInfo {
    std::string name;
    cv::Rect area;            // in screen coordinates
    double refresh_hz = 0.0;  // 0 when the display does not say
    bool operator==(const MonitorInfo&) const = default;
};

struct ScreenLayout {
    cv::Size screen;                    // the whole screen, all monitors together
    std::vector<MonitorInfo> monitors;  // empty when the display reports none
    bool operator==(const ScreenLayout&) const = default;
};

// The layout now; an empty layout (screen 0 x 0) when there is no display.
ScreenLayout current_screen_layout();

// Where `window` lies on the screen (its content, in screen coordinates), or nothing when it
// does not exist.
std::optional<cv::Rect> window_screen_area(NativeWindow window);

// The monitor that shows the largest part of `area`; the first monitor when none shows any of
// it; the whole screen (named "screen", refresh unknown) when the layout has no monitors.
MonitorInfo monitor_for_area(const ScreenLayout& layout, const cv::Rect& area);

class ScreenWatch {
public:
    // Nothing when there is no display or it cannot report changes.
    static std::unique_ptr<ScreenWatch> open();
    virtual ~ScreenWatch() = default;

    // The layout now when the screen's size, its monitors or their refresh changed since the
    // last call (or since open); nothing otherwise. Never blocks.
    virtual std::optional<ScreenLayout> take_change() = 0;
};

}  // namespace qex
