// SPDX-License-Identifier: GPL-3.0-or-later
// On Windows: CreateFileW, WriteFile, FlushFileBuffers, then MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, which replaces the old file in one step.

#include "platform/durable_file.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/windows/win32_text.hpp"

namespace qex {

namespace {

// Writes all of `bytes` to `file`; false (GetLastError says why) on a failure.
bool write_all(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = DWORD(std::min<size_t>(bytes.size(), 1u << 30));
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return false;
        if (written == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

std::filesystem::path native_path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// Writes `bytes` into a new file `temporary` beside `target`, flushed to the disk, and renames
// it over `target` in one step; `halfway` runs once half is written. 0, or the error.
DWORD write_and_replace(const std::filesystem::path& temporary, const std::filesystem::path& target,
                        std::string_view bytes, const std::function<void()>& halfway) {
    win32::Handle handle(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid()) return GetLastError();
    const size_t half = bytes.size() / 2;
    bool ok = write_all(handle.get(), bytes.substr(0, half));
    if (ok && halfway) halfway();
    ok = ok && write_all(handle.get(), bytes.substr(half)) && FlushFileBuffers(handle.get());
    DWORD error = ok ? 0 : GetLastError();
    handle.reset();
    if (ok && !MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        error = GetLastError();
    if (error != 0) DeleteFileW(temporary.c_str());
    return error;
}

}  // namespace

std::string write_file_in_place(const std::string& path, std::string_view bytes) {
    const std::filesystem::path target = native_path(path);
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & (FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_DIRECTORY))) {
        win32::Handle handle(CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!handle.valid()) return win32::error_text(GetLastError());
        return write_all(handle.get(), bytes) ? "" : win32::error_text(GetLastError());
    }
    // Beside the target (the same volume, so the rename replaces it in one step).
    std::filesystem::path temporary = target.parent_path() /
                                      (L"." + target.filename().wstring() + L".tmp-" + std::to_wstring(GetCurrentProcessId()));
    const DWORD error = write_and_replace(temporary, target, bytes, {});
    return error == 0 ? "" : win32::error_text(error);
}

void replace_file_durably(const std::filesystem::path& file, const std::string& text,
                          const std::function<void()>& after_partial_write) {
    std::filesystem::path temporary = file;
    temporary += L".tmp" + std::to_wstring(GetCurrentProcessId());
    DeleteFileW(temporary.c_str());  // one left by an earlier run of this process id
    const DWORD error = write_and_replace(temporary, file, text, after_partial_write);
    if (error != 0) throw std::runtime_error(file.string() + ": " + win32::error_text(error));
}

}  // namespace qex
