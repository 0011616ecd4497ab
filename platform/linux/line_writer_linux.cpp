// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/line_writer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace qex {

InheritedLineWriter::InheritedLineWriter(int fd) {
    if (fd < 0 || fcntl(fd, F_GETFD) == -1) return;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Without this, a write to a pipe whose reader has gone would end the whole process.
    signal(SIGPIPE, SIG_IGN);
    _fd = fd;
}

InheritedLineWriter::~InheritedLineWriter() {
    if (_fd >= 0) close(_fd);
}

bool InheritedLineWriter::write_line(const std::string& line) {
    if (_fd < 0) return false;
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(_fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

}  // namespace qex
