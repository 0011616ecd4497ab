// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/presenter_window_x11.hpp"

#include "platform/linux/x11_support.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace qex::x11 {

namespace {

// Creates an X window, waits for it to appear and sorts the event queue for whoever draws into it.
// Nothing shows until map_and_wait has run. After that handle_events drains the connection's whole
// queue: key presses add to _typed, size changes update _width and _height, and the rest goes to
// _other. take_typed_text drains the queue first, so it too can change the size and run that
// callback.
constexpr double MAP_WAIT_SECONDS = 5.0;

}  // namespace

PresenterWindow::PresenterWindow(Display* display, const std::string& title, const cv::Rect& area, Visual* visual,
                                 int depth)
    : _display(display), _width(std::max(1, area.width)), _height(std::max(1, area.height)) {
    const Window root = DefaultRootWindow(display);
    _colormap = XCreateColormap(display, root, visual, AllocNone);
    XSetWindowAttributes attributes{};
    attributes.colormap = _colormap;
    attributes.background_pixel = 0;
    // Must be given along with the colormap: the default border is copied from the parent, which
    // the server refuses with BadMatch when `depth` differs from the root's.
    attributes.border_pixel = 0;
    attributes.event_mask = KeyPressMask | StructureNotifyMask | ExposureMask;
    _window = XCreateWindow(display, root, area.x, area.y, unsigned(_width), unsigned(_height), 0, depth,
                            InputOutput, visual, CWColormap | CWBackPixel | CWBorderPixel | CWEventMask,
                            &attributes);

    XStoreName(display, _window, title.c_str());
    XChangeProperty(display, _window, atom(display, "_NET_WM_NAME"), atom(display, "UTF8_STRING"), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.c_str()), int(title.size()));
    // Xlib reads format 32 data as an array of longs, even where a long has 64 bits, so the pid
    // must not be held in a 32-bit variable.
    const unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(display, _window, atom(display, "_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XClassHint class_hint{};
    std::string name = "qex";
    std::string klass = "Qex";
    class_hint.res_name = name.data();
    class_hint.res_class = klass.data();
    XSetClassHint(display, _window, &class_hint);
    Atom delete_window = atom(display, "WM_DELETE_WINDOW");
    XSetWMProtocols(display, _window, &delete_window, 1);
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = area.x;
    hints.y = area.y;
    hints.width = _width;
    hints.height = _height;
    XSetWMNormalHints(display, _window, &hints);
}

PresenterWindow::~PresenterWindow() {
    if (connection_broken(_display)) return;
    ErrorTrap trap(_display);
    if (_window != 0) XDestroyWindow(_display, _window);
    if (_colormap != 0) XFreeColormap(_display, _colormap);
    // Makes the server handle both requests while the trap is still in scope, so an error from
    // either arrives inside it.
    XSync(_display, False);
}

void PresenterWindow::map_and_wait() {
    XMapWindow(_display, _window);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(MAP_WAIT_SECONDS);
    while (std::chrono::steady_clock::now() < deadline) {
        XEvent event;
        // Takes only this window's MapNotify and leaves other events queued for handle_events.
        // When nothing matches it also flushes the output, which is what sends the map request.
        // After the deadline the method returns without an error.
        if (XCheckTypedWindowEvent(_display, _window, MapNotify, &event)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void PresenterWindow::handle_events() {
    if (connection_broken(_display)) return;
    while (XPending(_display) > 0) {
        XEvent event;
        XNextEvent(_display, &event);
        if (event.type == KeyPress) {
            char buffer[16];
            KeySym symbol = 0;
            const int count = XLookupString(&event.xkey, buffer, sizeof(buffer), &symbol, nullptr);
            // The buffer is not null-terminated, so exactly `count` bytes are taken; a key that
            // gives no text, such as Shift, adds none.
            _typed.append(buffer, size_t(std::max(count, 0)));
        } else if (event.type == ConfigureNotify && event.xconfigure.window == _window) {
            _width = std::max(1, event.xconfigure.width);
            _height = std::max(1, event.xconfigure.height);
        } else if (_other) {
            _other(event);
        }
    }
}

std::string PresenterWindow::take_typed_text() {
    handle_events();
    std::string text;
    text.swap(_typed);
    return text;
}

}  // namespace qex::x11
