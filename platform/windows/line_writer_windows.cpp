// SPDX-License-Identifier: GPL-3.0-or-later
// On Windows a child inherits handles, not descriptors: the number it is given is the value of
// an inherited pipe handle (as the parent's SupervisedProcess passes it).

#include "platform/line_writer.hpp"

#include <windows.h>

#include <cstdint>

namespace qex {

namespace {

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }

}  // namespace

InheritedLineWriter::InheritedLineWriter(int fd) {
    if (fd <= 0) return;
    HANDLE handle = handle_of(fd);
    DWORD flags = 0;
    if (!GetHandleInformation(handle, &flags) || GetFileType(handle) != FILE_TYPE_PIPE) return;
    // Programs this one starts do not inherit it in turn.
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    _fd = fd;
}

InheritedLineWriter::~InheritedLineWriter() {
    if (_fd > 0) CloseHandle(handle_of(_fd));
}

bool InheritedLineWriter::write_line(const std::string& line) {
    if (_fd <= 0) return false;
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        DWORD written = 0;
        if (!WriteFile(handle_of(_fd), text.data() + done, DWORD(text.size() - done), &written, nullptr) ||
            written == 0)
            return false;  // the reader has gone
        done += written;
    }
    return true;
}

}  // namespace qex
