// SPDX-License-Identifier: GPL-3.0-or-later
// The overlay's window styles on Windows: layered (WS_EX_LAYERED with SetLayeredWindowAttributes
// at full opacity), click-through (WS_EX_TRANSPARENT: the mouse goes to the window beneath),
// topmost (HWND_TOPMOST), left out of screen capture (WDA_EXCLUDEFROMCAPTURE).

#include "platform/window_style.hpp"

#include <windows.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/windows/capture_exclusion_windows.hpp"
#include "platform/windows/win32_text.hpp"

#ifndef WDA_EXCLUDEFROMCAPTURE
// Finds a window by its title, then resizes it and changes its styles through Win32 calls that
// report success as a bool. Window numbers are turned back into handles and checked with IsWindow
// before a style is touched, and several setters read the result back instead of relying on the
// call's return value. Windows that could not be left out of capture go into a list shared under a
// mutex, which visible_unexcluded_windows hands out.
#define WDA_EXCLUDEFROMCAPTURE 0x00000011
#endif

namespace qex {

namespace win32 {

namespace {
std::mutex g_unexcluded_lock;
std::vector<HWND> g_unexcluded;
}  // namespace

void add_unexcluded_window(HWND window) {
    std::lock_guard lock(g_unexcluded_lock);
    g_unexcluded.push_back(window);
}

std::vector<HWND> visible_unexcluded_windows() {
    std::lock_guard lock(g_unexcluded_lock);
    // Closed windows leave the list here, at the next query; nothing removes them at the moment
    // they close.
    std::erase_if(g_unexcluded, [](HWND w) { return !IsWindow(w); });
    std::vector<HWND> visible;
    for (HWND w : g_unexcluded)
        if (IsWindowVisible(w) && !IsIconic(w)) visible.push_back(w);
    return visible;
}

}  // namespace win32

namespace {

bool add_extended_style(HWND window, LONG_PTR bits) {
    // Zero is both a legal style and the failure value, so the last error is cleared first and
    // tells the two apart. The write below needs the same, since it returns the previous style.
    SetLastError(0);
    const LONG_PTR style = GetWindowLongPtrW(window, GWL_EXSTYLE);
    if (style == 0 && GetLastError() != 0) return false;
    SetLastError(0);
    if (SetWindowLongPtrW(window, GWL_EXSTYLE, style | bits) == 0 && GetLastError() != 0) return false;
    // Succeeds when all the requested bits are set, not just some of them.
    return (GetWindowLongPtrW(window, GWL_EXSTYLE) & bits) == bits;
}

bool place(HWND window, const cv::Rect& area) {
    // SWP_FRAMECHANGED makes Windows recompute the frame, without which the style change in
    // cover_area might not show; SWP_NOACTIVATE leaves the focus where it is.
    return SetWindowPos(window, nullptr, area.x, area.y, area.width, area.height,
                        SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED) != 0;
}

}  // namespace

// Empty, as the methods work on the window handle alone; it is defined before the destructor
// because unique_ptr needs the complete type there.
struct WindowStyler::Impl {};

WindowStyler::WindowStyler() : _impl(std::make_unique<Impl>()) {}
WindowStyler::~WindowStyler() = default;

bool WindowStyler::available() const { return true; }

NativeWindow WindowStyler::find_by_title(const std::string& title, double wait_seconds) {
    const std::wstring wide = win32::widen(title);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_seconds);
    for (;;) {
        // The search comes before the deadline check, so a wait of 0 seconds still looks once. The
        // result 0 means not found.
        if (HWND window = FindWindowW(nullptr, wide.c_str())) return win32::from_hwnd(window);
        if (std::chrono::steady_clock::now() >= deadline) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool WindowStyler::cover_screen(NativeWindow window) {
    // The virtual screen spans all monitors; its origin is negative when one lies left of or above
    // the primary.
    const cv::Rect screen(GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                          GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN));
    return cover_area(window, screen);
}

bool WindowStyler::cover_area(NativeWindow window, const cv::Rect& area) {
    HWND hwnd = win32::to_hwnd(window);
    if (!IsWindow(hwnd) || area.empty()) return false;
    // No caption or border: the client area is the whole window.
    SetWindowLongPtrW(hwnd, GWL_STYLE, (GetWindowLongPtrW(hwnd, GWL_STYLE) & ~LONG_PTR(WS_OVERLAPPEDWINDOW)) | WS_POPUP);
    return place(hwnd, area);
}

bool WindowStyler::set_click_through(NativeWindow window) {
    HWND hwnd = win32::to_hwnd(window);
    if (!IsWindow(hwnd)) return false;
    if (!add_extended_style(hwnd, WS_EX_LAYERED | WS_EX_TRANSPARENT)) return false;
    // A layered window shows nothing until its attributes are set.
    return SetLayeredWindowAttributes(hwnd, 0, 255, LWA_ALPHA) != 0;
}

bool WindowStyler::set_topmost(NativeWindow window) {
    HWND hwnd = win32::to_hwnd(window);
    if (!IsWindow(hwnd)) return false;
    if (!SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE)) return false;
    // Confirms that the window really carries the topmost style after the call.
    return (GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
}

bool WindowStyler::set_opaque(NativeWindow window) {
    HWND hwnd = win32::to_hwnd(window);
    if (!IsWindow(hwnd)) return false;
    if (!(GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_LAYERED)) return true;  // not layered: opaque
    return SetLayeredWindowAttributes(hwnd, 0, 255, LWA_ALPHA) != 0;
}

bool WindowStyler::exclude_from_capture(NativeWindow window) {
    HWND hwnd = win32::to_hwnd(window);
    if (!IsWindow(hwnd)) return false;
    DWORD affinity = 0;
    // Read back: a system that accepts the call without honouring it counts as refusing.
    const bool excluded = SetWindowDisplayAffinity(hwnd, WDA_EXCLUDEFROMCAPTURE) &&
                          GetWindowDisplayAffinity(hwnd, &affinity) && affinity == WDA_EXCLUDEFROMCAPTURE;
    // Remembers the refused window, so that visible_unexcluded_windows can report it while it is
    // on screen.
    if (!excluded) win32::add_unexcluded_window(hwnd);
    return excluded;
}

}  // namespace qex
