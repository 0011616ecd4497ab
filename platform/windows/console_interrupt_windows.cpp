// SPDX-License-Identifier: GPL-3.0-or-later
// Ctrl+C, Ctrl+Break, closing the console window, a logoff and a shutdown reach the process as
// console control events, on a thread of their own; the handler only sets the flag the program
// polls. A supervising program's interrupt (the control panel stopping a run) is this process's
// named interrupt event, which a thread of the outermost scope waits for.

#include "platform/console_interrupt.hpp"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <memory>
#include <thread>

#include "platform/thread_name.hpp"
#include "platform/windows/interrupt_event.hpp"
#include "platform/windows/win32_text.hpp"

namespace qex {

namespace {

std::atomic<bool> g_interrupted{false};
std::mutex g_scopes_lock;
int g_scopes = 0;

// Waits for the named interrupt event while the outermost scope lives.
struct InterruptEventWatch {
    win32::Handle event;
    win32::Handle stop;
    std::thread thread;

    InterruptEventWatch()
        : event(CreateEventW(nullptr, TRUE, FALSE, win32::interrupt_event_name(GetCurrentProcessId()).c_str())),
          stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        if (!event.valid() || !stop.valid()) return;
        thread = std::thread([this] {
            set_current_thread_name("Interrupt");
            const HANDLE waited[2] = {stop.get(), event.get()};
            if (WaitForMultipleObjects(2, waited, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) g_interrupted.store(true);
        });
    }
    ~InterruptEventWatch() {
        if (thread.joinable()) {
            SetEvent(stop.get());
            thread.join();
        }
    }
};
std::unique_ptr<InterruptEventWatch> g_event_watch;

BOOL WINAPI on_console_event(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT ||
        event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        g_interrupted.store(true);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

ConsoleInterruptScope::ConsoleInterruptScope() {
    std::lock_guard lock(g_scopes_lock);
    if (g_scopes++ > 0) return;
    g_interrupted.store(false);
    SetConsoleCtrlHandler(on_console_event, TRUE);
    g_event_watch = std::make_unique<InterruptEventWatch>();
}

ConsoleInterruptScope::~ConsoleInterruptScope() {
    std::lock_guard lock(g_scopes_lock);
    if (--g_scopes == 0) {
        SetConsoleCtrlHandler(on_console_event, FALSE);
        g_event_watch.reset();
    }
}

bool ConsoleInterruptScope::interrupted() const { return g_interrupted.load(); }

bool console_interrupted() {
    std::lock_guard lock(g_scopes_lock);
    return g_scopes > 0 && g_interrupted.load();
}

}  // namespace qex
