// SPDX-License-Identifier: GPL-3.0-or-later
// Writing whole lines to a pipe or file that this process was handed under a descriptor number
// by the program that started it (for example a status stream a supervising program reads).
#pragma once

#include <string>

namespace qex {

class InheritedLineWriter {
public:
    // Takes over descriptor `fd` (closed when the writer goes, not passed on to programs this
    // process starts). A reader that has gone away does not end the process: the write fails.
    explicit InheritedLineWriter(int fd);
    ~InheritedLineWriter();
    InheritedLineWriter(const InheritedLineWriter&) = delete;
    InheritedLineWriter& operator=(const InheritedLineWriter&) = delete;

    // False when `fd` was not an open descriptor.
    bool valid() const { return _fd >= 0; }
    // Writes `line` and a newline in one piece; false when the reader has gone or on any error.
    bool write_line(const std::string& line);

private:
    int _fd = -1;
};

}  // namespace qex
