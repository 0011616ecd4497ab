// SPDX-License-Identifier: GPL-3.0-or-later
// Choosing a window by clicking it: the next press of the left mouse button anywhere (polled,
// so no hook is installed in other programs) names the top-level window under the pointer.

#include "platform/window_pick.hpp"

#include <windows.h>

#include <chrono>
#include <thread>

#include "platform/windows/win32_text.hpp"

namespace qex {

NativeWindow pick_window_by_click(double timeout_seconds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeout_seconds));
    bool was_down = (GetAsyncKeyState(VK_LBUTTON) & 0x8000) != 0;
    while (Clock::now() < deadline) {
        const bool down = (GetAsyncKeyState(VK_LBUTTON) & 0x8000) != 0;
        if (down && !was_down) {
            POINT point{};
            GetCursorPos(&point);
            HWND window = GetAncestor(WindowFromPoint(point), GA_ROOT);
            if (window == nullptr || window == GetDesktopWindow() || window == GetShellWindow())
                throw WindowPickError("the click was not on a window");
            return win32::from_hwnd(window);
        }
        was_down = down;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw WindowPickError("no window was clicked in time");
}

}  // namespace qex
