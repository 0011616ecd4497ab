// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/control_requests.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "platform/thread_name.hpp"

namespace qex {

namespace {

// One signal per request: the user signals and the first real-time ones, which nothing else in
// the program uses.
int signal_of(ControlRequest request) {
    switch (request) {
    case ControlRequest::ToggleHud: return SIGUSR1;
    case ControlRequest::Screenshot: return SIGUSR2;
    case ControlRequest::ToggleGeneration: return SIGRTMIN;
    case ControlRequest::PrintStats: return SIGRTMIN + 1;
    }
    return SIGUSR1;
}

constexpr ControlRequest REQUESTS[] = {ControlRequest::ToggleHud, ControlRequest::Screenshot,
                                       ControlRequest::ToggleGeneration, ControlRequest::PrintStats};

sigset_t request_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (ControlRequest request : REQUESTS) sigaddset(&set, signal_of(request));
    return set;
}

}  // namespace

bool send_control_request(int pid, ControlRequest request) {
    return pid > 0 && kill(pid, signal_of(request)) == 0;
}

struct ControlRequestListener::Impl {
    std::function<void(ControlRequest)> on_request;
    std::atomic<bool> stop{false};
    std::thread thread;
};

ControlRequestListener::ControlRequestListener(std::function<void(ControlRequest)> on_request)
    : _impl(std::make_unique<Impl>()) {
    _impl->on_request = std::move(on_request);
    // Blocked here, so in every thread started later too: the signals wait for sigtimedwait
    // instead of ending the process or interrupting a call somewhere.
    const sigset_t set = request_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    _impl->thread = std::thread([impl = _impl.get()] {
        set_current_thread_name("Requests");
        const sigset_t waited = request_signals();
        const timespec period{0, 100'000'000};  // looks at the stop flag ten times a second
        while (!impl->stop) {
            const int number = sigtimedwait(&waited, nullptr, &period);
            for (ControlRequest request : REQUESTS)
                if (number == signal_of(request)) impl->on_request(request);
        }
    });
}

ControlRequestListener::~ControlRequestListener() {
    _impl->stop = true;
    if (_impl->thread.joinable()) _impl->thread.join();
}

}  // namespace qex
