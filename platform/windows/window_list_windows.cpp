// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop's visible top-level windows with a title (EnumWindows), as the window chooser
// lists them; the class name stands for X11's application class.

#include "platform/window_list.hpp"

#include <windows.h>

#include "platform/windows/win32_text.hpp"

namespace qex {

namespace {

BOOL CALLBACK collect(HWND window, LPARAM data) {
    auto* list = reinterpret_cast<std::vector<TopLevelWindow>*>(data);
    if (!IsWindowVisible(window) || GetWindow(window, GW_OWNER) != nullptr) return TRUE;
    wchar_t title[512];
    const int title_length = GetWindowTextW(window, title, int(std::size(title)));
    if (title_length <= 0) return TRUE;
    wchar_t class_name[256];
    const int class_length = GetClassNameW(window, class_name, int(std::size(class_name)));
    RECT rect{};
    GetClientRect(window, &rect);
    TopLevelWindow entry;
    entry.id = win32::from_hwnd(window);
    entry.title = win32::narrow(std::wstring(title, size_t(title_length)));
    entry.app_class = class_length > 0 ? win32::narrow(std::wstring(class_name, size_t(class_length))) : "";
    entry.width = rect.right - rect.left;
    entry.height = rect.bottom - rect.top;
    list->push_back(std::move(entry));
    return TRUE;
}

}  // namespace

std::vector<TopLevelWindow> list_top_level_windows() {
    std::vector<TopLevelWindow> list;
    EnumWindows(collect, reinterpret_cast<LPARAM>(&list));
    return list;
}

}  // namespace qex
