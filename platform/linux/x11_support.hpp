// SPDX-License-Identifier: GPL-3.0-or-later
// Shared pieces of the X11 implementations: one RAII type for a display connection, a scoped
// trap for protocol errors, and a few window-tree helpers. Internal to platform/linux/.
#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

namespace qex::x11 {

// An open connection to the X server. Each facility opens its own, so that no two threads ever
// share one.
class DisplayConnection {
public:
    // Opens the display named by DISPLAY; check valid() afterwards.
    DisplayConnection();
    ~DisplayConnection();
    DisplayConnection(const DisplayConnection&) = delete;
    DisplayConnection& operator=(const DisplayConnection&) = delete;

    bool valid() const { return _display != nullptr; }
    Display* get() const { return _display; }
    Window root() const { return DefaultRootWindow(_display); }

    // Why no connection could be made, for error messages.
    static std::string failure_reason();

private:
    Display* _display = nullptr;
};

// True once any connection opened by DisplayConnection has broken (an X I/O error: the server
// went away). Xlib then no longer ends the process: the broken connection's requests fail,
// its event queue stays empty, and each facility is expected to stop when it sees this.
bool connection_lost();
// True when `display` must no longer be used: nothing may be sent on it any more (Xlib would
// wait forever for its locks).
bool connection_broken(Display* display);

// Catches the protocol errors that arrive on one connection while it is alive. Xlib's default
// handler would end the process; errors on connections that no trap watches are passed on to
// the handler that was installed before (a toolkit's, for example).
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits for the server to process every request sent so far and returns the code of the
    // first error seen since the trap was made (or since the last call), 0 when there was none.
    int sync();

private:
    Display* _display;
};

// Text of an X error code, e.g. "BadAccess".
std::string error_text(Display* display, int code);

Atom atom(Display* display, const char* name);

// The window's title: _NET_WM_NAME (UTF-8) when set, otherwise WM_NAME.
std::optional<std::string> window_title(Display* display, Window window);

// First window, in a depth-first walk from the root, whose title equals `title`.
Window find_window_by_title(Display* display, const std::string& title);

// The child of the root that contains `window` (the window itself when it is a child of the
// root; a window manager's frame when it has been reparented), or 0 when it no longer exists.
Window top_level_ancestor(Display* display, Window window);

// Children of `window` in stacking order, bottom-most first; empty on failure.
std::vector<Window> children(Display* display, Window window);

// True when a window manager that follows the extended window-manager hints is running.
bool window_manager_running(Display* display);

}  // namespace qex::x11
