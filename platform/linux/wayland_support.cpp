// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/wayland_support.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "presentation-time-client-protocol.h"
#include "platform/linux/wlr_layer_shell.hpp"

namespace qex::wayland {

namespace {

std::atomic<bool> g_lost{false};

void output_geometry(void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*,
                     const char* model, int32_t) {
    auto* out = static_cast<Output*>(data);
    out->area.x = x;
    out->area.y = y;
    out->model = model ? model : "";
}

void output_mode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t refresh_mhz) {
    auto* out = static_cast<Output*>(data);
    if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
    out->mode_w = width;
    out->mode_h = height;
    out->refresh_hz = refresh_mhz > 0 ? refresh_mhz / 1000.0 : 0.0;
}

void output_done(void* data, wl_output*) {
    auto* out = static_cast<Output*>(data);
    const int scale = std::max(1, out->scale);
    out->area.width = out->mode_w / scale;
    out->area.height = out->mode_h / scale;
}

void output_scale(void* data, wl_output*, int32_t factor) { static_cast<Output*>(data)->scale = factor; }

// Outputs are bound at version 2: the name and description events never come.
const wl_output_listener OUTPUT_LISTENER = {output_geometry, output_mode, output_done, output_scale, nullptr, nullptr};

void presentation_clock(void* data, wp_presentation*, uint32_t clock) { *static_cast<int*>(data) = int(clock); }

const wp_presentation_listener PRESENTATION_LISTENER = {presentation_clock};

}  // namespace

bool connection_lost() { return g_lost.load(); }
void mark_connection_lost() { g_lost = true; }

std::string display_name() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    return name ? name : "";
}

Connection::Connection() {
    if (display_name().empty()) {
        _failure = "WAYLAND_DISPLAY names no Wayland display";
        return;
    }
    _display = wl_display_connect(nullptr);
    if (_display == nullptr) {
        _failure = "cannot connect to the Wayland display " + display_name() + " (" + std::strerror(errno) + ")";
        return;
    }
    _registry = wl_display_get_registry(_display);
    static const wl_registry_listener listener = {on_global, on_global_remove};
    _outputs.reserve(16);  // the listeners hold pointers into the list
    wl_registry_add_listener(_registry, &listener, this);
    // One round trip for the globals, one for what the bound outputs tell.
    if (wl_display_roundtrip(_display) < 0 || wl_display_roundtrip(_display) < 0) {
        _failure = "the Wayland display " + display_name() + " does not answer";
        wl_display_disconnect(_display);
        _display = nullptr;
    }
}

Connection::~Connection() {
    if (_display == nullptr) return;
    for (Output& out : _outputs)
        if (out.proxy) wl_output_destroy(out.proxy);
    if (_layer_shell) zwlr_layer_shell_v1_destroy(_layer_shell);
    if (_presentation) wp_presentation_destroy(_presentation);
    if (_shm) wl_shm_destroy(_shm);
    if (_compositor) wl_compositor_destroy(_compositor);
    if (_registry) wl_registry_destroy(_registry);
    wl_display_flush(_display);
    wl_display_disconnect(_display);
}

void Connection::on_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                           uint32_t version) {
    auto* self = static_cast<Connection*>(data);
    self->_interfaces.emplace_back(interface);
    const std::string iface = interface;
    if (iface == wl_compositor_interface.name) {
        self->_compositor = static_cast<wl_compositor*>(
            wl_registry_bind(registry, name, &wl_compositor_interface, std::min<uint32_t>(version, 4)));
    } else if (iface == wl_shm_interface.name) {
        self->_shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (iface == zwlr_layer_shell_v1_interface.name) {
        self->_layer_shell = static_cast<zwlr_layer_shell_v1*>(
            wl_registry_bind(registry, name, &zwlr_layer_shell_v1_interface, std::min<uint32_t>(version, 2)));
    } else if (iface == wp_presentation_interface.name) {
        self->_presentation =
            static_cast<wp_presentation*>(wl_registry_bind(registry, name, &wp_presentation_interface, 1));
        wp_presentation_add_listener(self->_presentation, &PRESENTATION_LISTENER, &self->_presentation_clock);
    } else if (iface == wl_output_interface.name && self->_outputs.size() < self->_outputs.capacity()) {
        Output& out = self->_outputs.emplace_back();
        out.name = name;
        out.proxy = static_cast<wl_output*>(
            wl_registry_bind(registry, name, &wl_output_interface, std::min<uint32_t>(version, 2)));
        wl_output_add_listener(out.proxy, &OUTPUT_LISTENER, &out);
    }
}

void Connection::on_global_remove(void*, wl_registry*, uint32_t) {}

const Output* Connection::output_for(const cv::Rect& area) const {
    for (const Output& out : _outputs)
        if (out.area.contains(area.tl())) return &out;
    return _outputs.empty() ? nullptr : &_outputs.front();
}

bool Connection::broken() const { return _display == nullptr || wl_display_get_error(_display) != 0; }

bool Connection::dispatch_pending() {
    if (broken()) return false;
    // Reads what the socket holds without blocking, then runs the handlers.
    while (wl_display_prepare_read(_display) != 0) {
        if (wl_display_dispatch_pending(_display) < 0) break;
    }
    wl_display_flush(_display);
    pollfd p{wl_display_get_fd(_display), POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
        wl_display_read_events(_display);
    } else {
        wl_display_cancel_read(_display);
    }
    if (wl_display_dispatch_pending(_display) < 0 || broken()) {
        mark_connection_lost();
        return false;
    }
    return true;
}

bool Connection::wait_until(const std::function<bool()>& done, double seconds) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    while (!done()) {
        if (broken()) {
            mark_connection_lost();
            return false;
        }
        while (wl_display_prepare_read(_display) != 0) {
            if (wl_display_dispatch_pending(_display) < 0) break;
        }
        if (done()) {
            wl_display_cancel_read(_display);
            break;
        }
        wl_display_flush(_display);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) {
            wl_display_cancel_read(_display);
            return false;
        }
        pollfd p{wl_display_get_fd(_display), POLLIN, 0};
        const int ready = poll(&p, 1, int(std::min<long long>(left, 1000)));
        if (ready > 0) {
            if (wl_display_read_events(_display) < 0) {
                mark_connection_lost();
                return false;
            }
        } else {
            wl_display_cancel_read(_display);
        }
        if (wl_display_dispatch_pending(_display) < 0) {
            mark_connection_lost();
            return false;
        }
    }
    return true;
}

}  // namespace qex::wayland
