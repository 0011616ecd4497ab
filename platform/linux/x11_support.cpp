// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/x11_support.hpp"

#include "platform/linux/x11_property.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

namespace qex::x11 {

namespace {

struct TrapState {
    int depth = 0;
    int first_error = 0;
};

// Never destroyed: a facility's thread that was left to end on its own may still close its
// connection while the process exits.
std::mutex& g_mutex = *new std::mutex;
std::map<Display*, TrapState>& g_traps = *new std::map<Display*, TrapState>;  // a trap alive
std::set<Display*>& g_own = *new std::set<Display*>;  // every connection opened by DisplayConnection
XErrorHandler g_previous = nullptr;                    // the handler installed before ours
std::atomic<bool> g_lost{false};

// Xlib's defaults print a message and end the process; ours say it once and let the program
// end the way it chooses.
int io_error_handler(Display*) { return 0; }

void io_error_exit_handler(Display*, void*) {
    if (!g_lost.exchange(true))
        std::fprintf(stderr, "X11: the connection to the X server was lost\n");
}

int trap_handler(Display* display, XErrorEvent* event) {
    XErrorHandler forward = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_traps.find(display);
        if (it != g_traps.end()) {
            if (it->second.first_error == 0) it->second.first_error = event->error_code;
            return 0;
        }
        if (g_own.count(display) == 0) forward = g_previous;
    }
    if (forward != nullptr) return forward(display, event);
    // An error on one of our connections outside a trap: report it and go on.
    std::fprintf(stderr, "X11: unexpected error %d (request %d)\n", int(event->error_code),
                 int(event->request_code));
    return 0;
}

// Makes our handler the current one. A toolkit that starts later may install its own; every
// new trap puts ours back and keeps the toolkit's as the one to forward to.
void install_handler() {
    XErrorHandler previous = XSetErrorHandler(trap_handler);
    if (previous != trap_handler) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_previous = previous;
    }
}

}  // namespace

DisplayConnection::DisplayConnection() {
    static std::once_flag threads_once;
    std::call_once(threads_once, [] {
        XInitThreads();
        XSetIOErrorHandler(io_error_handler);
    });
    install_handler();
    _display = XOpenDisplay(nullptr);
    if (_display != nullptr) {
        XSetIOErrorExitHandler(_display, io_error_exit_handler, nullptr);
        std::lock_guard<std::mutex> lock(g_mutex);
        g_own.insert(_display);
    }
}

DisplayConnection::~DisplayConnection() {
    if (_display == nullptr) return;
    // A broken connection is left as it is: Xlib would wait forever for its locks.
    if (!connection_broken(_display)) XCloseDisplay(_display);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_own.erase(_display);
}

bool connection_lost() { return g_lost.load(); }

// Every connection goes to the same server: once one has lost it, the others have too, even
// before they try to use it.
bool connection_broken(Display*) { return g_lost.load(); }

std::string DisplayConnection::failure_reason() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || name[0] == '\0') return "no X display (DISPLAY is not set)";
    return std::string("cannot connect to the X display \"") + name + "\"";
}

ErrorTrap::ErrorTrap(Display* display) : _display(display) {
    install_handler();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_traps[_display].depth += 1;
}

ErrorTrap::~ErrorTrap() {
    if (!connection_broken(_display)) XSync(_display, False);
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_traps.find(_display);
    if (it != g_traps.end() && --it->second.depth == 0) g_traps.erase(it);
}

int ErrorTrap::sync() {
    if (!connection_broken(_display)) XSync(_display, False);
    std::lock_guard<std::mutex> lock(g_mutex);
    auto& state = g_traps[_display];
    int code = state.first_error;
    state.first_error = 0;
    return code;
}

std::string error_text(Display* display, int code) {
    char buffer[128] = {0};
    XGetErrorText(display, code, buffer, sizeof(buffer) - 1);
    return buffer;
}

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

namespace {

std::optional<std::string> text_property(Display* display, Window window, Atom property,
                                         Atom type) {
    return WindowProperty(display, window, property, type).text();
}

}  // namespace

std::optional<std::string> window_title(Display* display, Window window) {
    ErrorTrap trap(display);
    auto title = text_property(display, window, atom(display, "_NET_WM_NAME"),
                               atom(display, "UTF8_STRING"));
    if (!title) title = text_property(display, window, XA_WM_NAME, AnyPropertyType);
    return title;
}

std::vector<Window> children(Display* display, Window window) {
    ErrorTrap trap(display);
    Window root_return = 0;
    Window parent_return = 0;
    Window* list = nullptr;
    unsigned int count = 0;
    std::vector<Window> result;
    if (XQueryTree(display, window, &root_return, &parent_return, &list, &count) != 0 &&
        list != nullptr)
        result.assign(list, list + count);
    if (list != nullptr) XFree(list);
    return result;
}

Window find_window_by_title(Display* display, const std::string& title) {
    // Depth-first, topmost children first, so the window in front wins.
    std::vector<Window> stack{DefaultRootWindow(display)};
    while (!stack.empty()) {
        Window window = stack.back();
        stack.pop_back();
        if (window != DefaultRootWindow(display)) {
            auto name = window_title(display, window);
            if (name && *name == title) return window;
        }
        for (Window child : children(display, window)) stack.push_back(child);
    }
    return 0;
}

Window top_level_ancestor(Display* display, Window window) {
    ErrorTrap trap(display);
    const Window root = DefaultRootWindow(display);
    while (window != 0 && window != root) {
        Window root_return = 0;
        Window parent = 0;
        Window* list = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, window, &root_return, &parent, &list, &count) == 0) return 0;
        if (list != nullptr) XFree(list);
        if (parent == root) return window;
        window = parent;
    }
    return 0;
}

bool window_manager_running(Display* display) {
    ErrorTrap trap(display);
    const Atom check = atom(display, "_NET_SUPPORTING_WM_CHECK");
    auto read_window = [&](Window from) -> Window {
        WindowProperty property(display, from, check, XA_WINDOW, 1);
        return property.count() == 1 ? Window(property.first_long().value_or(0)) : 0;
    };
    Window wm = read_window(DefaultRootWindow(display));
    if (wm == 0) return false;
    // A stale property left by a window manager that has gone points at a missing window.
    return read_window(wm) == wm && trap.sync() == 0;
}

}  // namespace qex::x11
