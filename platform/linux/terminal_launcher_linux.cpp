// A new terminal window on Linux: the Debian alternative x-terminal-emulator, else xterm, both
// taking "-e program arguments...". The terminal is started from a grandchild in a session of
// its own, so it is not ours to wait for and survives us; a close-on-exec pipe tells the parent
// whether an exec succeeded.

#include "platform/terminal_launcher.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace qex {

bool launch_in_new_terminal(const std::string& program, const std::vector<std::string>& arguments) {
    // Everything the child needs is prepared before fork: after it only exec-safe calls follow.
    const char* terminals[] = {"x-terminal-emulator", "xterm"};
    std::vector<std::string> words{"", "-e", program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    int status_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) != 0) return false;
    const pid_t child = fork();
    if (child < 0) {
        close(status_pipe[0]);
        close(status_pipe[1]);
        return false;
    }
    if (child == 0) {
        setsid();
        const pid_t grandchild = fork();
        if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            dup2(null_fd, STDIN_FILENO);
            dup2(null_fd, STDOUT_FILENO);
            dup2(null_fd, STDERR_FILENO);
            if (null_fd > STDERR_FILENO) close(null_fd);
        }
        for (const char* terminal : terminals) {
            argv[0] = const_cast<char*>(terminal);
            execvp(terminal, argv.data());
        }
        const int error = errno;
        [[maybe_unused]] ssize_t written = write(status_pipe[1], &error, sizeof(error));
        _exit(127);
    }
    close(status_pipe[1]);
    int child_status = 0;
    while (waitpid(child, &child_status, 0) < 0 && errno == EINTR) {
    }
    int exec_error = 0;
    ssize_t got;
    do {
        got = read(status_pipe[0], &exec_error, sizeof(exec_error));
    } while (got < 0 && errno == EINTR);
    close(status_pipe[0]);
    return WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0 && got == 0;
}

}  // namespace qex
