// SPDX-License-Identifier: GPL-3.0-or-later
// Requests that a supervising program (the control panel) or a key binding of the desktop sends
// to a running pipeline: show or hide the HUD, save a screenshot of what is shown, pause or
// resume generated frames, print the live figures. On Linux they are signals: SIGUSR1 (HUD),
// SIGUSR2 (screenshot), SIGRTMIN (generation) and SIGRTMIN+1 (figures), so that a compositor's
// key binding can send them (`pkill --signal RTMIN -x qex`) where global key grabs do not
// reach us (Wayland).
//
// Thread contract: send_control_request from any thread. A ControlRequestListener is made on
// the main thread before any other thread starts (the requests are then kept from every other
// thread); it calls its action on a thread of its own ("Requests"), one request at a time.
#pragma once

#include <functional>
#include <memory>

namespace qex {

enum class ControlRequest { ToggleHud, Screenshot, ToggleGeneration, PrintStats };

// Sends `request` to the process `pid`; false when it could not be delivered.
bool send_control_request(int pid, ControlRequest request);

class ControlRequestListener {
public:
    explicit ControlRequestListener(std::function<void(ControlRequest)> on_request);
    ~ControlRequestListener();  // stops listening (later requests are kept pending, not acted on)
    ControlRequestListener(const ControlRequestListener&) = delete;
    ControlRequestListener& operator=(const ControlRequestListener&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace qex
