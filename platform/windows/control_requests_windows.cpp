// SPDX-License-Identifier: GPL-3.0-or-later
// Requests to a running qex on Windows: one named auto-reset event per request and process
// (Local\Corvanta.<pid>.<request>), made by the listener; a sender opens and sets it. An event set
// while nobody waits stays set, so a request sent during the listener's start is not lost.

#include "platform/control_requests.hpp"

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/thread_name.hpp"
#include "platform/windows/win32_text.hpp"

namespace qex {

namespace {

std::wstring event_name(int pid, ControlRequest request) {
    const wchar_t* names[] = {L".ToggleHud", L".Screenshot", L".ToggleGeneration", L".PrintStats"};
    return L"Local\\Corvanta." + std::to_wstring(pid) + names[int(request)];
}

}  // namespace

bool send_control_request(int pid, ControlRequest request) {
    if (pid <= 0) return false;
    win32::Handle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, event_name(pid, request).c_str()));
    return event.valid() && SetEvent(event.get()) != 0;
}

struct ControlRequestListener::Impl {
    std::function<void(ControlRequest)> on_request;
    win32::Handle events[2];  // ToggleHud, Screenshot
    win32::Handle stop;
    std::thread thread;
};

ControlRequestListener::ControlRequestListener(std::function<void(ControlRequest)> on_request)
    : _impl(std::make_unique<Impl>()) {
    _impl->on_request = std::move(on_request);
    const int pid = int(GetCurrentProcessId());
    _impl->events[0].reset(CreateEventW(nullptr, FALSE, FALSE, event_name(pid, ControlRequest::ToggleHud).c_str()));
    _impl->events[1].reset(CreateEventW(nullptr, FALSE, FALSE, event_name(pid, ControlRequest::Screenshot).c_str()));
    _impl->stop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!_impl->events[0].valid() || !_impl->events[1].valid() || !_impl->stop.valid()) return;
    _impl->thread = std::thread([impl = _impl.get()] {
        set_current_thread_name("Requests");
        const HANDLE waited[3] = {impl->stop.get(), impl->events[0].get(), impl->events[1].get()};
        for (;;) {
            const DWORD r = WaitForMultipleObjects(3, waited, FALSE, INFINITE);
            if (r == WAIT_OBJECT_0 + 1) impl->on_request(ControlRequest::ToggleHud);
            else if (r == WAIT_OBJECT_0 + 2) impl->on_request(ControlRequest::Screenshot);
            else break;  // stopped, or the wait failed
        }
    });
}

ControlRequestListener::~ControlRequestListener() {
    if (_impl->stop.valid()) SetEvent(_impl->stop.get());
    if (_impl->thread.joinable()) _impl->thread.join();
}

}  // namespace qex
