// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/durable_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace qex {

void replace_file_durably(const std::filesystem::path& file, const std::string& text,
                          const std::function<void()>& after_partial_write) {
    const std::filesystem::path temporary = file.string() + ".tmp" + std::to_string(getpid());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error(temporary.string() + ": " + std::strerror(errno));
    auto write_all = [&](const char* data, size_t size) {
        while (size > 0) {
            const ssize_t n = write(fd, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= size_t(n);
        }
        return true;
    };
    const size_t half = text.size() / 2;
    bool ok = write_all(text.data(), half);
    if (ok && after_partial_write) after_partial_write();
    ok = ok && write_all(text.data() + half, text.size() - half) && fsync(fd) == 0;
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
