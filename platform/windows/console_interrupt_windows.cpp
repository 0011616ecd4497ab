// SPDX-License-Identifier: GPL-3.0-or-later
// Ctrl+C, Ctrl+Break and closing the console window reach the process as console control events,
// on a thread of their own; the handler only sets the flag the program polls.

#include "platform/console_interrupt.hpp"

#include <windows.h>

#include <atomic>
#include <mutex>

namespace qex {

namespace {

std::atomic<bool> g_interrupted{false};
std::mutex g_scopes_lock;
int g_scopes = 0;

BOOL WINAPI on_console_event(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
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
}

ConsoleInterruptScope::~ConsoleInterruptScope() {
    std::lock_guard lock(g_scopes_lock);
    if (--g_scopes == 0) SetConsoleCtrlHandler(on_console_event, FALSE);
}

bool ConsoleInterruptScope::interrupted() const { return g_interrupted.load(); }

}  // namespace qex
