// SPDX-License-Identifier: GPL-3.0-or-later
// Dark title bars on Windows 10 and 11: DwmSetWindowAttribute with
// DWMWA_USE_IMMERSIVE_DARK_MODE (attribute 20; 19 on Windows 10 builds before 20H1).

#include "platform/window_theme.hpp"

#include <windows.h>

#include <dwmapi.h>

#include "platform/windows/win32_text.hpp"

namespace qex {

bool set_dark_title_bar(NativeWindow window) {
    HWND hwnd = win32::to_hwnd(window);
    if (window == 0 || !IsWindow(hwnd)) return false;
    const BOOL dark = TRUE;
    constexpr DWORD IMMERSIVE_DARK_MODE = 20;
    constexpr DWORD IMMERSIVE_DARK_MODE_BEFORE_20H1 = 19;
    for (const DWORD attribute : {IMMERSIVE_DARK_MODE, IMMERSIVE_DARK_MODE_BEFORE_20H1})
        if (SUCCEEDED(DwmSetWindowAttribute(hwnd, attribute, &dark, sizeof(dark)))) return true;
    return false;
}

}  // namespace qex
