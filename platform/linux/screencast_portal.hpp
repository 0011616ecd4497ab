// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop portal's ScreenCast interface (org.freedesktop.portal.ScreenCast on the session
// bus), as a client: a session is created, its sources chosen (a window where the desktop
// offers window streams, else a whole output), started (the desktop may ask the user; a
// restore token from an earlier run lets it skip that), and a PipeWire connection opened to
// the stream. The bus connection and the session stay open as long as the object lives: the
// desktop ends the stream when either goes. Internal to platform/linux/.
//
// Thread contract: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qex {

struct ScreenCastStream {
    int pipewire_fd = -1;        // the PipeWire connection for the stream (owned by the caller)
    uint32_t node = 0;           // the stream's PipeWire node
    int width = 0;               // the stream's size as the portal announced it; 0 when not
    int height = 0;
    bool window = false;         // a window's stream (else a whole output's)
    std::string restore_token;   // for the next run; empty when the desktop gave none
};

class ScreenCastPortal {
public:
    // Connects to the session bus and asks what the ScreenCast portal offers. Throws
    // CaptureError when there is no session bus or no ScreenCast portal on it.
    ScreenCastPortal();
    ~ScreenCastPortal();
    ScreenCastPortal(const ScreenCastPortal&) = delete;
    ScreenCastPortal& operator=(const ScreenCastPortal&) = delete;

    // The interface version and the source types (1 output, 2 window) the portal offers.
    uint32_t version() const { return _version; }
    bool offers_windows() const { return (_source_types & 2u) != 0; }

    // Creates the session, chooses its source (a window where offered), starts it and opens
    // its PipeWire connection. `restore_token`: from an earlier run, or empty. Throws
    // CaptureError when the portal fails or the user (or the desktop) refuses.
    ScreenCastStream start(const std::string& restore_token, double timeout_seconds);

private:
    struct Bus;
    std::unique_ptr<Bus> _bus;
    uint32_t _version = 0;
    uint32_t _source_types = 0;
};

}  // namespace qex
