// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace qex {

namespace {

// Writes all of `bytes` to `fd`; false with errno set on a failure.
bool write_all(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

}  // namespace

std::string write_file_in_place(const std::string& path, std::string_view bytes) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return std::strerror(errno);
        const bool written = write_all(fd, bytes);
        const int error = errno;
        ::close(fd);
        return written ? "" : std::strerror(error);
    }
    // Beside the target (the same file system, so the rename is atomic), under a name of its own.
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string temporary = directory;
    temporary.append(".").append(path.substr(slash == std::string::npos ? 0 : slash + 1));
    temporary.append(".tmp-").append(std::to_string(::getpid()));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return std::strerror(errno);
    bool done = write_all(fd, bytes) && ::fsync(fd) == 0;
    int error = done ? 0 : errno;
    if (::close(fd) != 0 && done) {
        error = errno;
        done = false;
    }
    if (done && ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
        done = false;
    }
    if (!done) {
        ::unlink(temporary.c_str());
        return std::strerror(error);
    }
    return "";
}

void replace_file_durably(const std::filesystem::path& file, const std::string& text,
                          const std::function<void()>& after_partial_write) {
    const std::filesystem::path temporary = file.string() + ".tmp" + std::to_string(getpid());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error(temporary.string() + ": " + std::strerror(errno));
    const std::string_view all(text);
    const size_t half = text.size() / 2;
    bool ok = write_all(fd, all.substr(0, half));
    if (ok && after_partial_write) after_partial_write();
    ok = ok && write_all(fd, all.substr(half)) && fsync(fd) == 0;
    const int saved_errno = errno;
    ok = close(fd) == 0 && ok;
    if (!ok || std::rename(temporary.c_str(), file.c_str()) != 0) {
        const std::string reason = std::strerror(ok ? errno : saved_errno);
        std::error_code ec;
        std::filesystem::remove(temporary, ec);
        throw std::runtime_error(file.string() + ": " + reason);
    }
}

}  // namespace qex
