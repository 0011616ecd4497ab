// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/console_interrupt.hpp"

#include <signal.h>

#include <atomic>
#include <iterator>
#include <mutex>

namespace qex {

namespace {

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

// Scopes alive; the outermost one installs the handler and restores the previous one.
std::mutex g_scopes_lock;
int g_scopes = 0;
// Ctrl+C, a request to end (kill, a shutdown) and the end of the terminal session (a logout).
constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[std::size(SIGNALS)] {};

extern "C" void on_interrupt(int) { g_interrupted.store(true); }

}  // namespace

ConsoleInterruptScope::ConsoleInterruptScope() {
    std::lock_guard lock(g_scopes_lock);
    if (g_scopes++ > 0) return;
    g_interrupted.store(false);
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(SIGNALS); ++i) sigaction(SIGNALS[i], &action, &g_previous[i]);
}

ConsoleInterruptScope::~ConsoleInterruptScope() {
    std::lock_guard lock(g_scopes_lock);
    if (--g_scopes == 0)
        for (std::size_t i = 0; i < std::size(SIGNALS); ++i) sigaction(SIGNALS[i], &g_previous[i], nullptr);
}

bool ConsoleInterruptScope::interrupted() const { return g_interrupted.load(); }

bool console_interrupted() {
    std::lock_guard lock(g_scopes_lock);
    return g_scopes > 0 && g_interrupted.load();
}

}  // namespace qex
