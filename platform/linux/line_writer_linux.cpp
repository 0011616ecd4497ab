// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/line_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace qex {

InheritedLineWriter::InheritedLineWriter(int fd) {
    if (fd < 0 || fcntl(fd, F_GETFD) == -1) return;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Without this, a write to a pipe whose reader has gone would end the whole process.
    signal(SIGPIPE, SIG_IGN);
    // Writes that would wait for the reader return at once instead (a pipe whose reader stopped
    // reading held the status thread, and the run's end that waits for it, for ever).
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    _fd = fd;
}

InheritedLineWriter::~InheritedLineWriter() {
    if (_fd >= 0) close(_fd);
}

bool InheritedLineWriter::write_line(const std::string& line) {
    if (_fd < 0 || _broken) return false;
    const std::string text = line + "\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(_fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{_fd, POLLOUT, 0};
            if (left.count() > 0 && poll(&p, 1, int(left.count())) >= 0 && (p.revents & (POLLERR | POLLHUP)) == 0)
                continue;
            return _reader_stalled(done > 0);
        }
        return false;
    }
    return true;
}

}  // namespace qex
