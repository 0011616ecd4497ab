// SPDX-License-Identifier: GPL-3.0-or-later
// Test helper: a private X server (Xvfb) on a free display, started for a test and stopped
// when the object goes away. Xvfb picks the display number itself (-displayfd) and reports it
// once it accepts connections, so parallel tests never collide.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace qex::test {

class XvfbServer {
public:
    // Starts a server with one screen of `width` x `height` at 24 bits. `extra` arguments go to
    // Xvfb as they are (for instance "-extension", "MIT-SHM" to leave an extension out).
    explicit XvfbServer(int width = 1280, int height = 720, std::vector<std::string> extra = {}) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::vector<std::string> argv{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                      std::to_string(width) + "x" + std::to_string(height) + "x24",
                                      "-nolisten", "tcp", "-noreset"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        _server = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{}, fds[1]);
        close(fds[1]);
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c = 0;
            const ssize_t n = read(fds[0], &c, 1);
            if (n <= 0) break;
            if (c == '\n') break;
            number += c;
        }
        close(fds[0]);
        if (number.empty())
            throw std::runtime_error("Xvfb did not start: " + _server->errors());
        _display = ":" + number;
    }

    ~XvfbServer() {
        restore_environment();
        if (_server) {
            _server->signal(SIGTERM);
            if (!_server->wait(ChildProcess::Seconds(5))) _server->signal(SIGKILL);
        }
    }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // Ends the server now, as a crash or a logout would, and waits until it is gone.
    void kill_now() {
        _server->signal(SIGKILL);
        _server->wait(ChildProcess::Seconds(10));
    }

    // ":N", the value for DISPLAY.
    const std::string& display() const { return _display; }

    // Environment for child programs that should use this server.
    std::map<std::string, std::string> env() const { return {{"DISPLAY", _display}}; }

    // Points this process's DISPLAY at the server until the object goes away.
    void use() {
        if (!_saved) {
            const char* old = getenv("DISPLAY");
            _saved = true;
            _had_display = old != nullptr;
            if (old != nullptr) _old_display = old;
        }
        setenv("DISPLAY", _display.c_str(), 1);
    }

private:
    void restore_environment() {
        if (!_saved) return;
        if (_had_display) setenv("DISPLAY", _old_display.c_str(), 1);
        else unsetenv("DISPLAY");
        _saved = false;
    }

    std::unique_ptr<ChildProcess> _server;
    std::string _display;
    bool _saved = false;
    bool _had_display = false;
    std::string _old_display;
};

// Saves what `server`'s screen shows to the PNG file `path` (ImageMagick's import); returns its
// exit status. One thread: import would otherwise start one per core, for every test at once.
inline int save_root_screenshot(const XvfbServer& server, const std::string& path) {
    auto env = server.env();
    env.emplace("MAGICK_THREAD_LIMIT", "1");
    return run_program({"import", "-window", "root", path}, env);
}

// Runs xrandr with `arguments` against `server`; returns its exit status.
inline int xrandr(const XvfbServer& server, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "xrandr");
    return run_program(arguments, server.env());
}

// Gives Xvfb's one output ("screen") a mode `name` of `width` x `height` at `hz`; true when
// xrandr took it. The screen can then be switched to it, but never grows beyond the size the
// server started with.
inline bool add_output_mode(const XvfbServer& server, const std::string& name, int width, int height, int hz) {
    const int h_total = width + 160;
    const int v_total = height + 30;
    const double mhz = double(h_total) * v_total * hz / 1e6;
    auto text = [](auto value) { return std::to_string(value); };
    return xrandr(server, {"--newmode", name, text(mhz), text(width), text(width + 40), text(width + 80),
                           text(h_total), text(height), text(height + 5), text(height + 10), text(v_total)}) == 0 &&
           xrandr(server, {"--addmode", "screen", name}) == 0;
}

}  // namespace qex::test
