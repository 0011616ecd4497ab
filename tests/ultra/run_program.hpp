// SPDX-License-Identifier: GPL-3.0-or-later
// Runs a program with arguments (no shell) and collects its exit status, standard output and
// standard error.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Both output streams of the child go to temporary files rather than pipes, so the parent can
// block in waitpid and read them afterwards without a full pipe stalling the child. The child gets
// this process's environment through environ. The files are removed before the result is returned
// or a failed start is thrown.
extern char** environ;

namespace qex::test {

struct ProgramResult {
    int exit_status = -1;  // -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline ProgramResult run_program(const std::string& program, const std::vector<std::string>& args) {
    char out_path[] = "/tmp/qex_ultra_out_XXXXXX";
    char err_path[] = "/tmp/qex_ultra_err_XXXXXX";
    const int out_fd = mkstemp(out_path);
    const int err_fd = mkstemp(err_path);
    if (out_fd < 0 || err_fd < 0) throw std::runtime_error("cannot create capture files");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into argv_text, which must stay alive and unchanged until the spawn
    // call returns.
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn does no PATH search, so program must be a path; a failure comes back as the
    // return value.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out_fd);
    close(err_fd);
    ProgramResult result;
    if (spawned == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // exit(2) gives 2; death by a signal gives -1.
        result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    result.out = read_whole_file(out_path);
    result.err = read_whole_file(err_path);
    std::remove(out_path);
    std::remove(err_path);
    if (spawned != 0) throw std::runtime_error("cannot start " + program);
    return result;
}

}  // namespace qex::test
