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
    // Never holds the caller longer than about WAIT_MS: a reader that stopped reading (a full
    // pipe) costs the line, which is dropped whole, and true is returned (the reader is still
    // there); dropped_lines() counts them. A line begun is finished or, when the reader does not
    // take the rest within the wait, the stream is given up on (false, and every later line).
    bool write_line(const std::string& line);
    // Lines dropped because the reader did not take them.
    long dropped_lines() const { return _dropped; }

    static constexpr int WAIT_MS = 200;

private:
    // A line the reader did not take within the wait: dropped whole when none of it went out
    // (true: the reader is still there), else the stream is given up on (false).
    bool _reader_stalled(bool begun) {
        if (begun) {
            _broken = true;  // the rest of a begun line would garble the next one
            return false;
        }
        ++_dropped;
        return true;
    }

    int _fd = -1;
    long _dropped = 0;
    bool _broken = false;  // a line was left half written
};

}  // namespace qex
