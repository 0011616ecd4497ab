// SPDX-License-Identifier: GPL-3.0-or-later
// Reading a whole file that comes from outside the program (a model, an image, a settings
// file) without letting it hold or flood the program: only a regular file is read (a FIFO or a
// device in its place would block the open or the read for ever), opened without blocking, and
// only up to a stated size.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace qex {

// why(): "no such file", "not a regular file", "larger than 64 KiB" (or "... MiB"), or the
// system's words for another failure ("Permission denied").
class BoundedFileError : public std::runtime_error {
public:
    explicit BoundedFileError(const std::string& why) : std::runtime_error(why) {}
    const char* why() const { return what(); }
};

// The bytes of the regular file at `path`, at most `limit` of them; throws BoundedFileError.
std::string read_bounded_file(const std::string& path, std::size_t limit);

// "64 KiB", "256 MiB": a limit in words.
std::string size_limit_text(std::size_t bytes);

}  // namespace qex
