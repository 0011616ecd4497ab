// SPDX-License-Identifier: GPL-3.0-or-later
// On Windows a child inherits handles, not descriptors: the number it is given is the value of
// an inherited pipe handle (as the parent's SupervisedProcess passes it). The handle is put in
// non-blocking mode (PIPE_NOWAIT), in which a write takes what fits in the pipe now.

#include "platform/line_writer.hpp"

#include <windows.h>

#include <chrono>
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
    // Writes that would wait for the reader return at once instead, with what fitted (a reader
    // that stopped reading would otherwise hold the status thread, and the run's end, for ever).
    // A pipe end that may not be changed keeps blocking writes.
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    SetNamedPipeHandleState(handle, &mode, nullptr, nullptr);
    _fd = fd;
}

InheritedLineWriter::~InheritedLineWriter() {
    if (_fd > 0) CloseHandle(handle_of(_fd));
}

bool InheritedLineWriter::write_line(const std::string& line) {
    if (_fd <= 0 || _broken) return false;
    const std::string text = line + "\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    size_t done = 0;
    while (done < text.size()) {
        DWORD written = 0;
        if (!WriteFile(handle_of(_fd), text.data() + done, DWORD(text.size() - done), &written, nullptr))
            return false;  // the reader has gone (ERROR_NO_DATA, ERROR_BROKEN_PIPE) or the pipe failed
        if (written > 0) {
            done += written;
            continue;
        }
        // The pipe is full. Windows has no readiness wait for a pipe's writing end: look again
        // shortly, until the deadline.
        if (std::chrono::steady_clock::now() < deadline) {
            Sleep(2);
            continue;
        }
        return _reader_stalled(done > 0);
    }
    return true;
}

}  // namespace qex
