// SPDX-License-Identifier: GPL-3.0-or-later
// Screen layout on Windows: the virtual screen's size and every monitor (EnumDisplayMonitors)
// with the refresh of its current mode (EnumDisplaySettingsW). Windows announces changes with
// WM_DISPLAYCHANGE to top-level windows; the watch, which has none, compares the layout each
// time it is asked, at most every half second.

#include "platform/screen_layout.hpp"

#include <windows.h>


#include <chrono>

#include "platform/windows/win32_text.hpp"

namespace qex {

namespace {

BOOL CALLBACK collect_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
    auto* monitors = reinterpret_cast<std::vector<MonitorInfo>*>(data);
    MONITORINFOEXW info{};
    info.cbSize = sizeof(info);
    if (!GetMonitorInfoW(monitor, &info)) return TRUE;
    MonitorInfo entry;
    entry.name = win32::narrow(info.szDevice);
    entry.area = cv::Rect(info.rcMonitor.left, info.rcMonitor.top, info.rcMonitor.right - info.rcMonitor.left,
                          info.rcMonitor.bottom - info.rcMonitor.top);
    DEVMODEW mode{};
    mode.dmSize = sizeof(mode);
    // 0 and 1 stand for "the hardware's default": unknown.
    if (EnumDisplaySettingsW(info.szDevice, ENUM_CURRENT_SETTINGS, &mode) && mode.dmDisplayFrequency > 1)
        entry.refresh_hz = double(mode.dmDisplayFrequency);
    monitors->push_back(std::move(entry));
    return TRUE;
}

}  // namespace

ScreenLayout current_screen_layout() {
    ScreenLayout layout;
    layout.screen = cv::Size(GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN));
    EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&layout.monitors));
    return layout;
}

std::optional<cv::Rect> window_screen_area(NativeWindow window) {
    HWND hwnd = win32::to_hwnd(window);
    if (window == 0 || !IsWindow(hwnd)) return std::nullopt;
    // The client area, where the game draws, in screen coordinates.
    RECT client{};
    if (!GetClientRect(hwnd, &client)) return std::nullopt;
    POINT origin{0, 0};
    if (!ClientToScreen(hwnd, &origin)) return std::nullopt;
    return cv::Rect(origin.x, origin.y, client.right - client.left, client.bottom - client.top);
}

namespace {

class Win32ScreenWatch final : public ScreenWatch {
public:
    std::optional<ScreenLayout> take_change() override {
        const auto now = std::chrono::steady_clock::now();
        if (now < _next_look) return std::nullopt;
        _next_look = now + std::chrono::milliseconds(500);
        ScreenLayout layout = current_screen_layout();
        if (layout == _last) return std::nullopt;
        _last = layout;
        return layout;
    }

private:
    ScreenLayout _last = current_screen_layout();
    std::chrono::steady_clock::time_point _next_look{};
};

}  // namespace

std::unique_ptr<ScreenWatch> ScreenWatch::open() { return std::make_unique<Win32ScreenWatch>(); }

}  // namespace qex
