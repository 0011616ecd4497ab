// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/supervised_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace qex {

namespace {

// Descriptors below this are left for the ones the child is given.
constexpr int FIRST_PRIVATE_FD = 10;

// A pipe whose two ends lie at or above FIRST_PRIVATE_FD, both closed on exec.
void private_pipe(int ends[2]) {
    int raw[2];
    if (pipe2(raw, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    for (int i = 0; i < 2; ++i) {
        // Moved to 10 or above so that no dup2 in the child overwrites a pipe end that is still to
        // be copied. A failed copy leaves -1, and the caller closes whatever end was made.
        ends[i] = fcntl(raw[i], F_DUPFD_CLOEXEC, FIRST_PRIVATE_FD);
        close(raw[i]);
    }
    if (ends[0] < 0 || ends[1] < 0) throw std::runtime_error("pipe: no descriptor free");
}

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Appends what can be read from `fd` now; false, and the descriptor closed, at its end.
bool read_available(int& fd, std::string& into) {
    if (fd < 0) return false;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        close_fd(fd);  // end of file, or an error that ends the stream all the same
        return false;
    }
}

}  // namespace

// The reading ends, non-blocking; -1 once read to their end.
struct SupervisedProcess::Pipes {
    int output = -1;
    int errors = -1;
    int status = -1;
    ~Pipes() {
        close_fd(output);
        close_fd(errors);
        close_fd(status);
    }
};

SupervisedProcess::SupervisedProcess(const Launch& launch) {
    if (!launch.program.is_absolute())
        throw std::runtime_error("not an absolute path: " + launch.program.string());
    if (access(launch.program.c_str(), X_OK) != 0)
        throw std::runtime_error(launch.program.string() + ": " + std::strerror(errno));
    if (launch.child_status_fd <= STDERR_FILENO || launch.child_status_fd >= FIRST_PRIVATE_FD)
        throw std::runtime_error("status descriptor out of range");

    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    int status[2] = {-1, -1};
    try {
        private_pipe(out);
        private_pipe(err);
        private_pipe(status);
    } catch (...) {
        for (int fd : {out[0], out[1], err[0], err[1], status[0], status[1]})
            if (fd >= 0) close(fd);
        throw;
    }

    std::vector<std::string> words{launch.program.string()};
    words.insert(words.end(), launch.args.begin(), launch.args.end());
    if (!launch.status_option.empty()) {
        words.push_back(launch.status_option);
        words.push_back(std::to_string(launch.child_status_fd));
    }
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, status[1], launch.child_status_fd);

    pid_t pid = -1;
    const int error = posix_spawn(&pid, launch.program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    close(status[1]);
    if (error != 0) {
        close(out[0]);
        close(err[0]);
        close(status[0]);
        throw std::runtime_error(launch.program.string() + ": " + std::strerror(error));
    }
    _pid = pid;
    _pipes = std::make_unique<Pipes>();
    _pipes->output = out[0];
    _pipes->errors = err[0];
    _pipes->status = status[0];
    for (int fd : {out[0], err[0], status[0]}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

SupervisedProcess::~SupervisedProcess() {
    if (!try_wait()) {
        kill();
        int status = 0;
        while (waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

std::vector<std::intptr_t> SupervisedProcess::readable_signals() const {
    std::vector<std::intptr_t> open;
    for (int fd : {_pipes->output, _pipes->errors, _pipes->status})
        if (fd >= 0) open.push_back(fd);
    return open;
}

bool SupervisedProcess::read_output(std::string& into) { return read_available(_pipes->output, into); }
bool SupervisedProcess::read_errors(std::string& into) { return read_available(_pipes->errors, into); }
bool SupervisedProcess::read_status(std::string& into) { return read_available(_pipes->status, into); }

std::optional<int> SupervisedProcess::try_wait() {
    if (_exit_status || _pid <= 0) return _exit_status;
    int status = 0;
    const pid_t r = waitpid(_pid, &status, WNOHANG);
    // Death by a signal is given as a shell does: SIGKILL, 9, becomes 137.
    if (r == _pid) _exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return _exit_status;
}

void SupervisedProcess::interrupt() {
    // Once the child is reaped its pid may be reused, so no signal is sent after that.
    if (!try_wait()) ::kill(_pid, SIGINT);
}

void SupervisedProcess::kill() {
    if (!try_wait()) ::kill(_pid, SIGKILL);
}

}  // namespace qex
