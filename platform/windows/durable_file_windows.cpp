// SPDX-License-Identifier: GPL-3.0-or-later
// On Windows: CreateFileW, WriteFile, FlushFileBuffers, then MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, which replaces the old file in one step.

#include "platform/durable_file.hpp"

#include <stdexcept>

#include "platform/windows/win32_text.hpp"

namespace qex {

// Writes the text to a temporary file next to the target, flushes it to disk, and only then moves
// it over the target, so a write that fails leaves the old file as it was. The caller's hook, if
// given, runs between the two halves of the text. A failed write, flush or move removes the
// temporary file and throws with the system's error text.
void replace_file_durably(const std::filesystem::path& file, const std::string& text,
                          const std::function<void()>& after_partial_write) {
    std::filesystem::path temporary = file;
    temporary += L".tmp" + std::to_wstring(GetCurrentProcessId());
    win32::Handle handle(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid()) throw std::runtime_error(temporary.string() + ": " + win32::error_text(GetLastError()));
    auto write_all = [&](const char* data, size_t size) {
        while (size > 0) {
            DWORD written = 0;
            // WriteFile may take fewer bytes than asked, hence the loop; zero bytes written counts
            // as failure, or the loop would never end.
            if (!WriteFile(handle.get(), data, DWORD(size), &written, nullptr) || written == 0) return false;
            data += written;
            size -= written;
        }
        return true;
    };
    const size_t half = text.size() / 2;
    bool ok = write_all(text.data(), half);
    if (ok && after_partial_write) after_partial_write();
    ok = ok && write_all(text.data() + half, text.size() - half) && FlushFileBuffers(handle.get());
    DWORD error = ok ? 0 : GetLastError();
    // The file was opened with no sharing, so it must be closed before it can be moved. The error
    // is read first because closing may change it.
    handle.reset();
    if (ok && !MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ok = false;
        error = GetLastError();
    }
    if (!ok) {
        std::error_code ec;
        std::filesystem::remove(temporary, ec);
        throw std::runtime_error(file.string() + ": " + win32::error_text(error));
    }
}

}  // namespace qex
