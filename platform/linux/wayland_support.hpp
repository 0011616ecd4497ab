// SPDX-License-Identifier: GPL-3.0-or-later
// What the Wayland files of this layer share: one client connection with the globals it was
// offered, the wait for its events, and the process-wide mark of a lost connection. Internal to
// platform/linux/.
#pragma once

#include <wayland-client.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/screen_layout.hpp"

struct zwlr_layer_shell_v1;
struct wp_presentation;

namespace qex::wayland {

// True once a Wayland connection of this process broke (the compositor went away).
bool connection_lost();
void mark_connection_lost();

// The display named by WAYLAND_DISPLAY ("wayland-0" when unset but XDG_RUNTIME_DIR holds it),
// or empty when the environment names none.
std::string display_name();

// One output as the compositor announces it: its place in the compositor's space (logical
// pixels), its current mode's refresh.
struct Output {
    wl_output* proxy = nullptr;
    uint32_t name = 0;
    std::string model;
    cv::Rect area;
    int scale = 1;
    int mode_w = 0;
    int mode_h = 0;
    double refresh_hz = 0.0;
};

// A connection to the compositor with the globals bound that this layer uses. Throws nothing:
// valid() says whether it connected, failure() why not.
class Connection {
public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool valid() const { return _display != nullptr; }
    const std::string& failure() const { return _failure; }
    wl_display* display() const { return _display; }

    wl_compositor* compositor() const { return _compositor; }
    wl_shm* shm() const { return _shm; }
    zwlr_layer_shell_v1* layer_shell() const { return _layer_shell; }
    wp_presentation* presentation() const { return _presentation; }
    // The clock of the presentation reports (a clockid_t); -1 until the compositor names it.
    int presentation_clock() const { return _presentation_clock; }
    const std::vector<Output>& outputs() const { return _outputs; }
    // The output that holds the top-left corner of `area`, else the first; nullptr without any.
    const Output* output_for(const cv::Rect& area) const;
    // The compositor's globals by interface name, as announced.
    const std::vector<std::string>& interfaces() const { return _interfaces; }

    // Handles events until `done` holds or `seconds` have passed; false on timeout or a broken
    // connection (then marked lost).
    bool wait_until(const std::function<bool()>& done, double seconds);
    // Handles whatever events have arrived, without waiting. False when the connection broke.
    bool dispatch_pending();
    bool broken() const;

private:
    static void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
    static void on_global_remove(void* data, wl_registry* registry, uint32_t name);

    wl_display* _display = nullptr;
    wl_registry* _registry = nullptr;
    wl_compositor* _compositor = nullptr;
    wl_shm* _shm = nullptr;
    zwlr_layer_shell_v1* _layer_shell = nullptr;
    wp_presentation* _presentation = nullptr;
    int _presentation_clock = -1;
    std::vector<Output> _outputs;
    std::vector<std::string> _interfaces;
    std::string _failure;
};

}  // namespace qex::wayland
