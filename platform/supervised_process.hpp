// SPDX-License-Identifier: GPL-3.0-or-later
// A program this process starts and watches over: started directly by its absolute path (never
// through a shell, so no argument is interpreted), standard input from the null device, standard
// output and standard error through pipes this process reads, and a third pipe that the child
// finds open under a chosen descriptor number (a status stream).
//
// Thread contract: one owner thread uses the object; nothing here starts a thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qex {

class SupervisedProcess {
public:
    struct Launch {
        std::filesystem::path program;  // absolute
        std::vector<std::string> args;  // after the program name
        int child_status_fd = 3;        // where the child finds the status pipe's writing end
    };

    // Starts the program; throws std::runtime_error with the reason when it cannot be started
    // (a relative path, a file that is missing or not executable).
    explicit SupervisedProcess(const Launch& launch);
    // A child still running is killed and reaped: nothing outlives its supervisor's object.
    ~SupervisedProcess();
    SupervisedProcess(const SupervisedProcess&) = delete;
    SupervisedProcess& operator=(const SupervisedProcess&) = delete;

    int pid() const { return _pid; }
    // Reading ends of the child's standard output, standard error and status pipe,
    // non-blocking; -1 once read to their end.
    int output_fd() const { return _output_fd; }
    int error_fd() const { return _error_fd; }
    int status_fd() const { return _status_fd; }

    // Appends what can be read from the pipe now, without blocking; returns false, and closes
    // the pipe, once its end is reached.
    bool read_output(std::string& into) { return _read(_output_fd, into); }
    bool read_errors(std::string& into) { return _read(_error_fd, into); }
    bool read_status(std::string& into) { return _read(_status_fd, into); }

    // The exit status once the child has ended (128 + the signal's number when a signal ended
    // it), nothing while it runs. Never blocks.
    std::optional<int> try_wait();
    // Asks for an orderly end (the console interrupt, as Ctrl+C would).
    void interrupt();
    // Ends it at once.
    void kill();

private:
    static bool _read(int& fd, std::string& into);

    int _pid = -1;
    int _output_fd = -1;
    int _error_fd = -1;
    int _status_fd = -1;
    std::optional<int> _exit_status;
};

}  // namespace qex
