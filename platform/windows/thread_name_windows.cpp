// SPDX-License-Identifier: GPL-3.0-or-later
// Thread names through SetThreadDescription (Windows 10 1607 and later, looked up at run time
// so older systems and Wine versions without it still run), kept here too for reading back.

#include "platform/thread_name.hpp"

#include <windows.h>

#include "platform/windows/win32_text.hpp"

namespace qex {

namespace {

thread_local std::string t_name;

using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);

SetDescription set_description() {
    static const SetDescription function = [] {
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        return kernel ? reinterpret_cast<SetDescription>(
                            reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")))
                      : nullptr;
    }();
    return function;
}

}  // namespace

void set_current_thread_name(const std::string& name) {
    t_name = name.substr(0, 15);  // as long as on Linux, so logs read the same
    if (SetDescription set = set_description()) set(GetCurrentThread(), win32::widen(t_name).c_str());
}

std::string current_thread_name() { return t_name; }

}  // namespace qex
