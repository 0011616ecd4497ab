// SPDX-License-Identifier: GPL-3.0-or-later
// Test helper: a Wayland desktop of the test's own, headless sway (software rendering, no input
// devices) with XWayland, started for a test and stopped when the object goes away; or headless
// Weston with XWayland, a compositor without layer-shell (as GNOME's). Its runtime
// directory is private; XWayland takes the first X display whose lock file in /tmp is free and
// puts its socket in the namespace's own /tmp/.X11-unix (the tests run in namespaces of their
// own), where nobody else's display is. sway refuses to run as root: the tests run as an unprivileged user
// (tests/e2e/in_private_desktop.sh).
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/png_file.hpp"

#include "tests/support/child_process.hpp"
#include "tests/support/test_game.hpp"

namespace qex::test {

enum class Compositor { sway, weston };

// `argv` with its output and errors going to the file `log`, not to the test: what a program
// starts (XWayland, the services a bus activates) inherits its output, may outlive it, and
// would then keep the test's reader of that output waiting.
inline std::vector<std::string> logged_to(const std::filesystem::path& log, const std::vector<std::string>& argv) {
    std::vector<std::string> wrapped{"sh", "-c", "exec \"$@\" >>'" + log.string() + "' 2>&1", "sh"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

inline std::string read_log(const std::filesystem::path& log) {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class WaylandDesktop {
public:
    explicit WaylandDesktop(int width = 1920, int height = 1080, Compositor compositor = Compositor::sway)
        : _width(width), _height(height) {
        namespace fs = std::filesystem;
        char dir[] = "/tmp/qex-wayland-XXXXXX";
        if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
        _runtime = dir;
        chmod(dir, 0700);
        const std::map<std::string, ino_t> x_before = x_sockets();
        std::ofstream(_runtime / "config") << "output HEADLESS-1 mode " << width << "x" << height << "@60Hz\n"
                                           << "xwayland force\n"
                                           << "default_border none\n"
                                           << "default_floating_border none\n";
        std::vector<std::string> argv{"sway", "-c", (_runtime / "config").string()};
        if (compositor == Compositor::weston)
            argv = {"weston", "--backend=headless-backend.so", "--width=" + std::to_string(width),
                    "--height=" + std::to_string(height), "--xwayland", "--socket=wayland-1", "--idle-time=0"};
        _sway = std::make_unique<ChildProcess>(logged_to(_runtime / "compositor.log", argv), std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", _runtime.string()},
                                                                                         {"WLR_BACKENDS", "headless"},
                                                                                         {"WLR_RENDERER", "pixman"},
                                                                                         {"WLR_LIBINPUT_NO_DEVICES", "1"},
                                                                                         {"WAYLAND_DISPLAY", ""},
                                                                                         {"DISPLAY", ""}});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline && (_wayland.empty() || _x11.empty())) {
            if (_sway->wait(ChildProcess::Seconds(0.05)))
                throw std::runtime_error(argv[0] + " ended at start: " + read_log(_runtime / "compositor.log"));
            for (const auto& entry : fs::directory_iterator(_runtime)) {
                const std::string name = entry.path().filename().string();
                if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos) _wayland = name;
            }
            // A new socket, or one made anew in place of a dead server's (XWayland takes over a
            // display whose lock names a process that is gone, as after a compositor was killed).
            for (const auto& [socket, inode] : x_sockets()) {
                const auto before = x_before.find(socket);
                if (before == x_before.end() || before->second != inode)
                    _x11 = std::string(":").append(socket, 1);  // "X0" -> ":0"
            }
        }
        if (_wayland.empty() || _x11.empty())
            throw std::runtime_error(argv[0] + " did not offer a Wayland and an X display: " +
                                     read_log(_runtime / "compositor.log"));
    }

    ~WaylandDesktop() {
        if (_sway) {
            _sway->signal(SIGTERM);
            if (!_sway->wait(ChildProcess::Seconds(5))) _sway->signal(SIGKILL);
            kill(-_sway->pid(), SIGKILL);  // what it started and left behind (XWayland)
        }
        std::error_code ignored;
        std::filesystem::remove_all(_runtime, ignored);
    }
    WaylandDesktop(const WaylandDesktop&) = delete;
    WaylandDesktop& operator=(const WaylandDesktop&) = delete;

    // Ends the compositor now, as a crash or a logout would.
    void kill_now() {
        _sway->signal(SIGKILL);
        _sway->wait(ChildProcess::Seconds(10));
    }

    // Environment for programs on this desktop: its Wayland display and XWayland's.
    std::map<std::string, std::string> env() const {
        return {{"XDG_RUNTIME_DIR", _runtime.string()}, {"WAYLAND_DISPLAY", _wayland}, {"DISPLAY", _x11}};
    }
    const std::filesystem::path& runtime_dir() const { return _runtime; }
    const std::string& wayland_display() const { return _wayland; }
    const std::string& x11_display() const { return _x11; }
    int width() const { return _width; }
    int height() const { return _height; }

    // Points this process at the desktop (WAYLAND_DISPLAY, DISPLAY, XDG_RUNTIME_DIR).
    void use() const {
        for (const auto& [name, value] : env()) setenv(name.c_str(), value.c_str(), 1);
    }

    // What the compositor shows, taken with grim, as a BGR image; empty when grim failed.
    cv::Mat screenshot() const {
        const std::string path = (_runtime / ("grim-" + std::to_string(++_shots) + ".png")).string();
        if (run_program({"grim", path}, env(), nullptr, 30.0) != 0) return {};
        cv::Mat picture;
        try {
            picture = read_png(path);
        } catch (const PngError&) {
        }
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return picture;
    }

    // Clicks `button` at (x, y) of the output through the virtual pointer; its exit status.
    int click(int x, int y, const std::string& button = "left") const {
        return run_program({bin_program("qex_wayland_pointer"), std::to_string(x), std::to_string(y), button},
                           env(), nullptr, 30.0);
    }

private:
    // The X servers' sockets by name, with their inodes.
    static std::map<std::string, ino_t> x_sockets() {
        std::map<std::string, ino_t> found;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/tmp/.X11-unix", ec)) {
            struct stat st {};
            if (stat(entry.path().c_str(), &st) == 0) found[entry.path().filename().string()] = st.st_ino;
        }
        return found;
    }

    int _width;
    int _height;
    std::filesystem::path _runtime;
    std::unique_ptr<ChildProcess> _sway;  // the compositor
    std::string _wayland;
    std::string _x11;
    mutable int _shots = 0;
};

}  // namespace qex::test
