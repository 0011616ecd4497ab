// SPDX-License-Identifier: GPL-3.0-or-later
// Libraries are loaded by full path with LoadLibraryExW: LOAD_WITH_ALTERED_SEARCH_PATH makes the
// DLLs the library itself needs come from its own folder first, as the program's do.

#include "platform/dynamic_library.hpp"

#include <filesystem>

#include "platform/windows/win32_text.hpp"

namespace qex {

DynamicLibrary::DynamicLibrary(const std::string& name, Searched) {
    const std::wstring wide = win32::widen(name);
    // No dialog box when the file or one of its DLLs is missing: the caller reports it.
    const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = std::filesystem::path(wide).is_absolute()
                         ? LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)
                         : LoadLibraryW(wide.c_str());
    const DWORD error = GetLastError();
    SetErrorMode(previous);
    if (module == nullptr) throw std::runtime_error(name + ": " + win32::error_text(error));
    _handle = reinterpret_cast<void*>(module);
}

DynamicLibrary::~DynamicLibrary() {
    if (_handle != nullptr && !_keep) FreeLibrary(reinterpret_cast<HMODULE>(_handle));
}

void* DynamicLibrary::find_symbol(const char* name) const {
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(_handle), name));
}

void* DynamicLibrary::symbol(const char* name) const {
    void* address = find_symbol(name);
    if (address == nullptr) throw std::runtime_error(std::string("undefined symbol: ") + name);
    return address;
}

}  // namespace qex
