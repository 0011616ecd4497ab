// SPDX-License-Identifier: GPL-3.0-or-later
// A program this process starts and watches over: started directly by its absolute path (never
// through a shell, so no argument is interpreted), standard input from the null device, standard
// output and standard error through pipes this process reads, and a third pipe that the child
// writes its status stream to. The child learns where to find that pipe from its command line:
// on Linux it is a descriptor number of the caller's choice; on Windows, where a child inherits
// handles rather than descriptors, it is the value of the inherited handle.
//
// Thread contract: one owner thread uses the object; nothing here starts a thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qex {

class SupervisedProcess {
public:
    struct Launch {
        std::filesystem::path program;  // absolute
        std::vector<std::string> args;  // after the program name
        int child_status_fd = 3;        // Linux: where the child finds the status pipe's writing end
        // When not empty, this option and the number the child finds its status pipe under
        // follow `args` ("--status-fd 3" on Linux, "--status-fd <handle>" on Windows).
        std::string status_option;
    };

    // Starts the program; throws std::runtime_error with the reason when it cannot be started
    // (a relative path, a file that is missing or not executable).
    explicit SupervisedProcess(const Launch& launch);
    // A child still running is killed and reaped: nothing outlives its supervisor's object.
    ~SupervisedProcess();
    SupervisedProcess(const SupervisedProcess&) = delete;
    SupervisedProcess& operator=(const SupervisedProcess&) = delete;

    int pid() const { return _pid; }

    // What an event loop watches to learn that a pipe has something to read or has reached its
    // end, one entry per pipe still open: on Linux the reading ends' descriptors (readable), on
    // Windows event handles (signalled). A pipe read to its end drops out of the list.
    std::vector<std::intptr_t> readable_signals() const;

    // Appends what can be read from the pipe now, without blocking; returns false, and closes
    // the pipe, once its end is reached.
    bool read_output(std::string& into);
    bool read_errors(std::string& into);
    bool read_status(std::string& into);

    // The exit status once the child has ended (128 + the signal's number when a signal ended
    // it on Linux), nothing while it runs. Never blocks.
    std::optional<int> try_wait();
    // Asks for an orderly end, as Ctrl+C would (on Linux the interrupt signal; on Windows an
    // event the child's console interrupt handling also waits for).
    void interrupt();
    // Ends it at once (on Windows with the status 128 + 9 that a kill gives on Linux).
    void kill();

    // The status a kill() ends the child with.
    static constexpr int KILLED_STATUS = 128 + 9;

private:
    struct Pipes;  // the platform's pipe ends and process handle

    int _pid = -1;
    std::unique_ptr<Pipes> _pipes;
    std::optional<int> _exit_status;
};

}  // namespace qex
