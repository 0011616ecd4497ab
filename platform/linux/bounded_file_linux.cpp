// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/bounded_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qex {

namespace {

// A file is opened, checked through its descriptor rather than its path, and read up to the limit;
// this holder closes the descriptor on every way out, exceptions included. Checking the open
// descriptor means the file examined is the one read.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string read_bounded_file(const std::string& path, std::size_t limit) {
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    const Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (file.fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) throw BoundedFileError("no such file");
        throw BoundedFileError(std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) throw BoundedFileError(std::strerror(errno));
    if (!S_ISREG(info.st_mode)) throw BoundedFileError("not a regular file");
    const std::string too_large = "larger than " + size_limit_text(limit);
    if (std::size_t(info.st_size) > limit) throw BoundedFileError(too_large);
    // One byte more than the limit tells a file that grew since fstat.
    std::string bytes(std::size_t(info.st_size) + 1 <= limit ? std::size_t(info.st_size) + 1 : limit + 1, '\0');
    std::size_t got = 0;
    // A read may return fewer bytes than asked or be interrupted, so it repeats until the buffer
    // is full or the file ends.
    while (got < bytes.size()) {
        const ssize_t n = ::read(file.fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw BoundedFileError(std::strerror(errno));
        if (n == 0) break;
        got += std::size_t(n);
    }
    // With a limit of 65536 and a file of just that size the buffer holds 65537, so got exceeds
    // the limit only if the file grew.
    if (got > limit) throw BoundedFileError(too_large);
    bytes.resize(got);
    return bytes;
}

}  // namespace qex
