// SPDX-License-Identifier: GPL-3.0-or-later
// Test helper: the animated test game (tests/fixtures/test_game.cpp) run as a child program
// on a given X server, and xdotool driving that server.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/xvfb.hpp"

namespace qex::test {

// Path of a program built next to the test executables.
inline std::string bin_program(const std::string& name) {
    return (qex::executable_path().value().parent_path() / name).string();
}

class TestGame {
public:
    // Starts the game with `arguments` (see the fixture's usage) and waits until its window is
    // shown.
    TestGame(const XvfbServer& server, std::vector<std::string> arguments) : TestGame(server.env(), arguments) {}
    // The same on the X server that `env` names (XWayland's on a Wayland desktop).
    TestGame(const std::map<std::string, std::string>& env, std::vector<std::string> arguments) {
        std::vector<std::string> argv{bin_program("qex_test_game")};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        _process = std::make_unique<ChildProcess>(argv, env);
        auto end = _process->wait_for_output("ready ", ChildProcess::Seconds(60));
        auto line_end = end ? _process->wait_for_output("\n", ChildProcess::Seconds(60), *end)
                            : std::nullopt;
        if (!line_end)
            throw std::runtime_error("the test game did not show its window: " + _process->errors());
        _window = std::strtoul(_process->output().substr(*end, *line_end - *end).c_str(), nullptr, 10);
    }

    unsigned long window() const { return _window; }
    ChildProcess& process() { return *_process; }

    // Number of "click <button> <x> <y>" lines printed so far that match `line`.
    int count(const std::string& line) const {
        const std::string out = _process->output();
        int n = 0;
        for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
        return n;
    }

private:
    std::unique_ptr<ChildProcess> _process;
    unsigned long _window = 0;
};

// Runs xdotool with `arguments` against `server`; returns its exit status.
inline int xdotool(const XvfbServer& server, std::vector<std::string> arguments) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_program(argv, server.env());
}

}  // namespace qex::test
