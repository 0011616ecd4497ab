// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Text at the Win32 boundary: the program speaks UTF-8, the wide-character API UTF-16.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qex::win32 {

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);
// The system's message for an error code (GetLastError()), with the code.
std::string error_text(DWORD code);
// A command line that CommandLineToArgvW and the C runtime split back into exactly `arguments`.
std::wstring quoted_command_line(const std::wstring& program, const std::vector<std::wstring>& arguments);

// Makes this process's windows and coordinates per-monitor DPI aware (physical pixels), once;
// before any window is made. False when the system refused (the setting was made already).
bool make_process_dpi_aware();

// A handle closed when it goes out of scope.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : _handle(handle) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : _handle(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            _handle = other.release();
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return _handle; }
    bool valid() const { return _handle != nullptr && _handle != INVALID_HANDLE_VALUE; }
    HANDLE release() {
        HANDLE handle = _handle;
        _handle = nullptr;
        return handle;
    }
    void reset(HANDLE handle = nullptr) {
        if (valid()) CloseHandle(_handle);
        _handle = handle;
    }

private:
    HANDLE _handle = nullptr;
};

// A window handle carried as the platform-free NativeWindow number, and back.
inline HWND to_hwnd(std::uint64_t window) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window)); }
inline std::uint64_t from_hwnd(HWND window) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(window)); }

}  // namespace qex::win32
