// SPDX-License-Identifier: GPL-3.0-or-later
// Test helper: the session services of a Wayland desktop, beside a WaylandDesktop: a session
// bus (dbus-daemon), PipeWire and its session manager (WirePlumber). The desktop portal and its
// wlroots backend are started by the bus when asked for, configured to choose the output
// without asking (chooser_type=none) and to keep what was chosen (restore tokens). The backend
// is Debian's, which casts nothing from a software-rendering compositor, or the build of it
// that scripts/setup makes for the tests, which casts from shared memory too. With
// `shortcuts`, the portal also offers GlobalShortcuts, from the tests' backend
// (global_shortcuts_backend.py), registered for this desktop by a portal file in a folder of the
// test's own. Stopped when the object goes away.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/child_process.hpp"
#include "tests/support/wayland_desktop.hpp"

namespace qex::test {

enum class PortalBackend {
    debian,         // Debian's wlroots backend, as installed
    shared_memory,  // the tests' build of it (scripts/setup), which takes shared-memory frames
};

class DesktopServices {
public:
    explicit DesktopServices(const WaylandDesktop& desktop, PortalBackend backend = PortalBackend::debian,
                             bool shortcuts = false)
        : _env(desktop.env()) {
        namespace fs = std::filesystem;
        const fs::path runtime = desktop.runtime_dir();
        const fs::path config = runtime / "xdg";
        const fs::path data = runtime / "xdg-data";
        fs::create_directories(config / "xdg-desktop-portal-wlr");
        std::ofstream(config / "xdg-desktop-portal-wlr" / "config")
            << "[screencast]\nchooser_type=none\noutput_name=HEADLESS-1\n";
        // The session bus looks for services in XDG_DATA_HOME before the system's folders.
        fs::create_directories(data / "dbus-1" / "services");
        if (backend == PortalBackend::shared_memory) {
            if (!fs::exists(QEX_TEST_PORTAL_WLR))
                throw std::runtime_error(std::string("the tests' portal backend is missing (") + QEX_TEST_PORTAL_WLR +
                                         "): run scripts/setup");
            std::ofstream(data / "dbus-1" / "services" / "org.freedesktop.impl.portal.desktop.wlr.service")
                << "[D-BUS Service]\nName=org.freedesktop.impl.portal.desktop.wlr\nExec=" << QEX_TEST_PORTAL_WLR
                << " --loglevel=INFO\n";
        }
        if (shortcuts) {
            // The portal reads the backends from XDG_DESKTOP_PORTAL_DIR instead of the system's
            // folder: the system's wlroots backend, and ours for GlobalShortcuts.
            const fs::path portals = runtime / "portals";
            fs::create_directories(portals);
            fs::copy_file("/usr/share/xdg-desktop-portal/portals/wlr.portal", portals / "wlr.portal");
            std::ofstream(portals / "corvantatest.portal")
                << "[portal]\nDBusName=" << SHORTCUTS_BACKEND
                << "\nInterfaces=org.freedesktop.impl.portal.GlobalShortcuts;\nUseIn=sway\n";
            std::ofstream(data / "dbus-1" / "services" / (std::string(SHORTCUTS_BACKEND) + ".service"))
                << "[D-BUS Service]\nName=" << SHORTCUTS_BACKEND << "\nExec=/usr/bin/python3 "
                << QEX_TEST_SHORTCUTS_BACKEND << "\n";
            _env["XDG_DESKTOP_PORTAL_DIR"] = portals.string();
        } else {
            _env["XDG_DESKTOP_PORTAL_DIR"] = "";  // the system's folder, whatever this process had
        }
        const fs::path bus = runtime / "bus";
        _env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus.string();
        _env["XDG_CURRENT_DESKTOP"] = "sway";
        _env["XDG_CONFIG_HOME"] = config.string();
        _env["XDG_DATA_HOME"] = data.string();
        // What the wlroots backend asks before it keeps a choice: kept until revoked.
        _env["XDPW_PERSIST_MODE"] = "permanent";
        _logs = runtime;
        _bus = std::make_unique<ChildProcess>(
            logged_to(runtime / "bus.log",
                      {"dbus-daemon", "--session", "--nofork", "--address=" + _env["DBUS_SESSION_BUS_ADDRESS"]}),
            _env);
        wait_for(bus, *_bus, runtime / "bus.log");
        _pipewire = std::make_unique<ChildProcess>(logged_to(runtime / "pipewire.log", {"pipewire"}), _env);
        wait_for(runtime / "pipewire-0", *_pipewire, runtime / "pipewire.log");
        _session_manager =
            std::make_unique<ChildProcess>(logged_to(runtime / "wireplumber.log", {"wireplumber"}), _env);
    }

    ~DesktopServices() {
        for (auto* child : {&_session_manager, &_pipewire, &_bus}) {
            if (!*child) continue;
            (*child)->signal(SIGTERM);
            if (!(*child)->wait(ChildProcess::Seconds(5))) (*child)->signal(SIGKILL);
            kill(-(*child)->pid(), SIGKILL);  // what it started (the bus: the portal and its backend)
        }
    }
    DesktopServices(const DesktopServices&) = delete;
    DesktopServices& operator=(const DesktopServices&) = delete;

    // The desktop's environment with the session bus and the portal's settings.
    const std::map<std::string, std::string>& env() const { return _env; }

    // Points this process at the desktop and its services (PipeWire finds its daemon through
    // XDG_RUNTIME_DIR, sd-bus the session bus through DBUS_SESSION_BUS_ADDRESS); an empty value
    // unsets the variable, as for the programs started with env().
    void use() const {
        for (const auto& [name, value] : _env)
            value.empty() ? unsetenv(name.c_str()) : setenv(name.c_str(), value.c_str(), 1);
    }

    // Starts the desktop portal through the bus (its first start may take long here: it looks
    // for services that this desktop does not have) and waits until it answers; true when it
    // did within `seconds`.
    bool portal_ready(double seconds = 180.0) const {
        const int status = run_program({"dbus-send", "--session", "--print-reply",
                                        "--reply-timeout=" + std::to_string(int(seconds * 1000)),
                                        "--dest=org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                        "org.freedesktop.DBus.Properties.Get", "string:org.freedesktop.portal.ScreenCast",
                                        "string:version"},
                                       _env, nullptr, seconds + 10.0);
        return status == 0;
    }

    // What PipeWire and its session manager wrote (for failure messages).
    std::string logs() const {
        return "--- pipewire ---\n" + read_log(_logs / "pipewire.log") + "--- wireplumber ---\n" +
               read_log(_logs / "wireplumber.log");
    }

    // A press of shortcut `id`'s trigger on the desktop, as the shortcuts backend makes it: the
    // number of sessions told (those that bound it), or -1 when the backend did not answer.
    int press_shortcut(const std::string& id) const {
        std::string reply;
        const int status = run_program({"dbus-send", "--session", "--print-reply", std::string("--dest=") + SHORTCUTS_BACKEND,
                                        "/org/freedesktop/portal/desktop", "org.corvanta.test.Shortcuts.Press",
                                        "string:" + id},
                                       _env, &reply, 30.0);
        const size_t at = reply.find("uint32 ");
        if (status != 0 || at == std::string::npos) return -1;
        return std::stoi(reply.substr(at + 7));
    }

    // What the bus and the services it started (the portal and its backend) wrote.
    std::string bus_log() const { return read_log(_logs / "bus.log"); }

    // Ends PipeWire now, as a crash would.
    void kill_pipewire() {
        _pipewire->signal(SIGKILL);
        _pipewire->wait(ChildProcess::Seconds(10));
    }

private:
    static constexpr const char* SHORTCUTS_BACKEND = "org.freedesktop.impl.portal.desktop.corvantatest";

    static void wait_for(const std::filesystem::path& socket, ChildProcess& process, const std::filesystem::path& log) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(socket)) {
            if (process.wait(ChildProcess::Seconds(0.05)))
                throw std::runtime_error(log.stem().string() + " ended at start: " + read_log(log));
            if (std::chrono::steady_clock::now() >= deadline)
                throw std::runtime_error(log.stem().string() + " did not start: " + read_log(log));
        }
    }

    std::map<std::string, std::string> _env;
    std::filesystem::path _logs;
    std::unique_ptr<ChildProcess> _bus;
    std::unique_ptr<ChildProcess> _pipewire;
    std::unique_ptr<ChildProcess> _session_manager;
};

}  // namespace qex::test
