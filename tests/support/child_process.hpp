// SPDX-License-Identifier: GPL-3.0-or-later
// Test helper: a child program with its standard output and error collected as it runs, so a
// test can wait for a line, send signals and read the exit status. The child is killed when
// the object goes away.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qex::test {

class ChildProcess {
public:
    using Seconds = std::chrono::duration<double>;

    // Starts argv[0] (searched in PATH) with the current environment changed by `env`
    // (an empty value removes the variable). `inherit_fd`, when not -1, stays open in the child
    // under the same number.
    explicit ChildProcess(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {}, int inherit_fd = -1) {
        std::vector<std::string> env_words;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (env.count(name) == 0) env_words.push_back(entry);
        }
        for (const auto& [name, value] : env)
            if (!value.empty()) env_words.push_back(name + "=" + value);
        std::vector<std::string> args = argv;
        std::vector<char*> c_args;
        std::vector<char*> c_env;
        for (auto& a : args) c_args.push_back(a.data());
        c_args.push_back(nullptr);
        for (auto& e : env_words) c_env.push_back(e.data());
        c_env.push_back(nullptr);

        int out[2];
        int err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        _pid = fork();
        if (_pid < 0) throw std::runtime_error("fork failed");
        if (_pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            if (inherit_fd >= 0) {
                const int flags = fcntl(inherit_fd, F_GETFD);
                fcntl(inherit_fd, F_SETFD, flags & ~FD_CLOEXEC);
            }
            const int null_fd = open("/dev/null", O_RDONLY);
            if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
            setpgid(0, 0);  // its own process group: a terminal's Ctrl+C does not reach it
            execvpe(c_args[0], c_args.data(), c_env.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        _out_reader = std::thread([this, fd = out[0]] { read_into(fd, _out); });
        _err_reader = std::thread([this, fd = err[0]] { read_into(fd, _err); });
    }

    ~ChildProcess() {
        if (!_exited) {
            kill(_pid, SIGKILL);
            wait(Seconds(5));
        }
        if (_out_reader.joinable()) _out_reader.join();
        if (_err_reader.joinable()) _err_reader.join();
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return _pid; }

    std::string output() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _out;
    }
    std::string errors() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _err;
    }

    // Waits until standard output holds `text` (after the first `from` characters); returns
    // the position just after it, or nothing on timeout.
    std::optional<size_t> wait_for_output(const std::string& text, Seconds timeout,
                                          size_t from = 0) {
        std::unique_lock<std::mutex> lock(_mutex);
        std::optional<size_t> found;
        _changed.wait_for(lock, timeout, [&] {
            const size_t at = _out.find(text, from);
            if (at != std::string::npos) found = at + text.size();
            return found.has_value() || _out_closed;
        });
        if (!found) {
            const size_t at = _out.find(text, from);
            if (at != std::string::npos) found = at + text.size();
        }
        return found;
    }

    // Waits for the child to end and returns its exit status (128 + signal number when a
    // signal ended it), or nothing on timeout.
    std::optional<int> wait(Seconds timeout) {
        if (_exited) return _status;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            const pid_t r = waitpid(_pid, &status, WNOHANG);
            if (r == _pid) {
                _exited = true;
                _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                // Let the readers take the rest of the output.
                if (_out_reader.joinable()) _out_reader.join();
                if (_err_reader.joinable()) _err_reader.join();
                return _status;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void signal(int number) {
        if (!_exited) kill(_pid, number);
    }

private:
    void read_into(int fd, std::string& target) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(_mutex);
            target.append(buffer, size_t(n));
            _changed.notify_all();
        }
        close(fd);
        std::lock_guard<std::mutex> lock(_mutex);
        if (&target == &_out) _out_closed = true;
        _changed.notify_all();
    }

    pid_t _pid = -1;
    bool _exited = false;
    int _status = -1;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::string _out;
    std::string _err;
    bool _out_closed = false;
    std::thread _out_reader;
    std::thread _err_reader;
};

// Runs a program to its end; returns its exit status (-1 on timeout, when it is killed).
inline int run_program(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env = {},
                       std::string* output = nullptr, double timeout_seconds = 120.0) {
    ChildProcess child(argv, env);
    auto status = child.wait(ChildProcess::Seconds(timeout_seconds));
    if (output != nullptr) *output = child.output();
    return status.value_or(-1);
}

}  // namespace qex::test
