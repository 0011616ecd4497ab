// SPDX-License-Identifier: GPL-3.0-or-later
// A new terminal window on Linux: the Debian alternative x-terminal-emulator, else xterm, both
// taking "-e program arguments...".
//
// The panel that calls this is multi-threaded, so nothing is forked: the terminal is started
// with posix_spawn in a session of its own, with standard input and output on the null device.
// Its file is looked up once per launch, by this code, in the absolute entries of PATH only (an
// empty or relative entry would name the current directory), and spawned by that absolute path,
// so exec never searches. A small thread reaps the terminal when it ends.

#include "platform/terminal_launcher.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

extern char** environ;

namespace qex {

namespace {

// The first executable file `name` in the absolute entries of `search_path`.
std::optional<std::string> find_in_absolute_path(const std::string& name, const std::string& search_path) {
    std::stringstream entries(search_path);
    std::string entry;
    while (std::getline(entries, entry, ':')) {
        if (entry.empty() || entry[0] != '/') continue;
        const std::filesystem::path candidate = std::filesystem::path(entry) / name;
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    return std::nullopt;
}

// Spawns argv with argv[0] as an absolute path; the child's pid, or nothing.
std::optional<pid_t> spawn_detached(std::vector<char*>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return std::nullopt;
    }
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    // A session of its own: the terminal outlives us and no signal meant for us reaches it. The
    // signal mask and dispositions are those of a fresh program, not of the caller's threads.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    const int error = posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return std::nullopt;
    return child;
}

}  // namespace

bool launch_in_new_terminal(const std::string& program, const std::vector<std::string>& arguments) {
    const char* path_variable = std::getenv("PATH");
    const std::string search_path = path_variable != nullptr ? path_variable : "";
    for (const char* terminal : {"x-terminal-emulator", "xterm"}) {
        const std::optional<std::string> file = find_in_absolute_path(terminal, search_path);
        if (!file) continue;
        std::vector<std::string> words{*file, "-e", program};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        const std::optional<pid_t> child = spawn_detached(argv);
        if (!child) continue;
        // Reaped when it ends, however long that is; the thread holds nothing else.
        std::thread([pid = *child] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return true;
    }
    return false;
}

}  // namespace qex
