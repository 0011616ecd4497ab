// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/process.hpp"

#include "platform/windows/win32_text.hpp"

#include <fcntl.h>
#include <io.h>
#include <psapi.h>

#include <cstdio>

namespace qex {

std::optional<std::filesystem::path> executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        buffer.resize(buffer.size() * 2);  // truncated: a longer path
    }
    std::filesystem::path path(buffer);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

std::string program_file_name(const std::string& name) { return name + ".exe"; }

StderrSilencer::StderrSilencer() {
    std::fflush(stderr);
    _saved_fd = _dup(_fileno(stderr));
    const int null_fd = _open("NUL", _O_WRONLY);
    if (null_fd >= 0) {
        _dup2(null_fd, _fileno(stderr));
        _close(null_fd);
    }
}

StderrSilencer::~StderrSilencer() {
    std::fflush(stderr);
    if (_saved_fd >= 0) {
        _dup2(_saved_fd, _fileno(stderr));
        _close(_saved_fd);
    }
}

std::vector<std::string> loaded_modules() {
    std::vector<std::string> names;
    HANDLE process = GetCurrentProcess();
    std::vector<HMODULE> modules(256);
    DWORD needed = 0;
    while (EnumProcessModules(process, modules.data(), DWORD(modules.size() * sizeof(HMODULE)), &needed) &&
           needed > modules.size() * sizeof(HMODULE))
        modules.resize(needed / sizeof(HMODULE));
    modules.resize(needed / sizeof(HMODULE));
    for (HMODULE module : modules) {
        wchar_t path[MAX_PATH * 4];
        const DWORD n = GetModuleFileNameW(module, path, DWORD(std::size(path)));
        if (n > 0) names.push_back(win32::narrow(std::wstring(path, n)));
    }
    return names;
}

bool set_environment_variable(const std::string& name, const std::string& value) {
    return SetEnvironmentVariableW(win32::widen(name).c_str(), win32::widen(value).c_str()) &&
           _putenv_s(name.c_str(), value.c_str()) == 0;
}

bool cpu_supports_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

}  // namespace qex
