// SPDX-License-Identifier: GPL-3.0-or-later
// On Windows: the path's attributes say whether it is a plain file (a directory or a device
// name is refused before it is opened), CreateFileW opens it shared, and GetFileType checks that
// what was opened is a disk file (not a pipe, a console or a device that would block a read).

#include "platform/bounded_file.hpp"

#include <algorithm>
#include <filesystem>

#include "platform/windows/win32_text.hpp"

namespace qex {

namespace {

[[noreturn]] void fail_with(DWORD error) {
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME)
        throw BoundedFileError("no such file");
    throw BoundedFileError(win32::error_text(error));
}

}  // namespace

std::string read_bounded_file(const std::string& path, std::size_t limit) {
    const std::wstring wide = std::filesystem::path(std::u8string(path.begin(), path.end())).wstring();
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) fail_with(GetLastError());
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) throw BoundedFileError("not a regular file");
    win32::Handle file(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) fail_with(GetLastError());
    if (GetFileType(file.get()) != FILE_TYPE_DISK) throw BoundedFileError("not a regular file");
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) fail_with(GetLastError());
    const std::string too_large = "larger than " + size_limit_text(limit);
    if (std::size_t(size.QuadPart) > limit) throw BoundedFileError(too_large);
    // One byte more than the limit tells a file that grew since its size was read.
    std::string bytes(std::size_t(size.QuadPart) + 1 <= limit ? std::size_t(size.QuadPart) + 1 : limit + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        DWORD n = 0;
        const DWORD chunk = DWORD(std::min<std::size_t>(bytes.size() - got, 1u << 30));
        if (!ReadFile(file.get(), bytes.data() + got, chunk, &n, nullptr)) fail_with(GetLastError());
        if (n == 0) break;
        got += n;
    }
    if (got > limit) throw BoundedFileError(too_large);
    bytes.resize(got);
    return bytes;
}

}  // namespace qex
