// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/process.hpp"

#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace qex {

// Answers questions about the running process (its path, loaded modules, CPU) and changes its
// environment and stderr, through /proc, libc and the dynamic loader.
std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !path.is_absolute()) return std::nullopt;
    return path;
}

std::string program_file_name(const std::string& name) { return name; }

StderrSilencer::StderrSilencer() {
    // Text still in the stdio buffer was written before the silencing, so it must reach the old
    // descriptor first.
    std::fflush(stderr);
    _saved_fd = dup(STDERR_FILENO);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, STDERR_FILENO);
        close(null_fd);
    }
}

StderrSilencer::~StderrSilencer() {
    // Pushes out what was buffered during the silencing while stderr still points to /dev/null;
    // after the dup2 it would appear on the real one.
    std::fflush(stderr);
    if (_saved_fd >= 0) {
        dup2(_saved_fd, STDERR_FILENO);
        close(_saved_fd);
    }
}

namespace {
int collect_module(struct dl_phdr_info* info, size_t, void* data) {
    auto* names = static_cast<std::vector<std::string>*>(data);
    // The loader reports the main program with an empty name, so it is skipped here and
    // loaded_modules adds it from executable_path.
    if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') names->emplace_back(info->dlpi_name);
    return 0;
}
}  // namespace

std::vector<std::string> loaded_modules() {
    std::vector<std::string> names;
    if (const auto exe = executable_path()) names.push_back(exe->string());
    dl_iterate_phdr(collect_module, &names);
    return names;
}

bool set_environment_variable(const std::string& name, const std::string& value) {
    return setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool cpu_supports_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

}  // namespace qex
