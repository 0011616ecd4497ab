// SPDX-License-Identifier: GPL-3.0-or-later
// Screen layout on X11: the root window's size, RandR 1.5 monitors (XRRGetMonitors) where the
// server has them, else the active CRTCs of RandR 1.2; a monitor's refresh is that of the mode
// its first output's CRTC runs, else the screen's RandR 1.0 rate. The watch selects RandR's
// screen, CRTC and output change events on the root and compares the layout after each batch.

#include "platform/screen_layout.hpp"

#include "platform/linux/screen_layout_x11.hpp"
#include "platform/linux/x11_support.hpp"

#include <X11/extensions/Xrandr.h>

namespace qex {

namespace x11 {

namespace {

double mode_refresh(const XRRModeInfo& mode) {
    if (mode.hTotal == 0 || mode.vTotal == 0 || mode.dotClock == 0) return 0.0;
    // Pixel clock over total pixels per frame, blanking included: 148500000 / (2200 * 1125) = 60
    // Hz. Interlaced modes send half the lines per pass, so 74250000 / (2200 * 562.5) is 60 as
    // well. This is why lines is a double.
    double lines = double(mode.vTotal);
    if (mode.modeFlags & RR_DoubleScan) lines *= 2.0;
    if (mode.modeFlags & RR_Interlace) lines /= 2.0;
    return double(mode.dotClock) / (double(mode.hTotal) * lines);
}

double crtc_refresh(Display* display, XRRScreenResources* resources, RRCrtc crtc) {
    if (crtc == 0) return 0.0;
    XRRCrtcInfo* info = XRRGetCrtcInfo(display, resources, crtc);
    if (info == nullptr) return 0.0;
    double refresh = 0.0;
    // A CRTC that is switched off has mode 0, which matches no entry, so the result stays 0.0.
    for (int m = 0; m < resources->nmode; ++m)
        if (resources->modes[m].id == info->mode) refresh = mode_refresh(resources->modes[m]);
    XRRFreeCrtcInfo(info);
    return refresh;
}

double output_refresh(Display* display, XRRScreenResources* resources, RROutput output) {
    XRROutputInfo* info = XRRGetOutputInfo(display, resources, output);
    if (info == nullptr) return 0.0;
    const double refresh = crtc_refresh(display, resources, info->crtc);
    XRRFreeOutputInfo(info);
    return refresh;
}

// The rate of the screen as a whole, in whole hertz; read_screen_layout uses it for monitors whose
// own mode gives none.
double screen_rate(Display* display) {
    XRRScreenConfiguration* configuration = XRRGetScreenInfo(display, DefaultRootWindow(display));
    if (configuration == nullptr) return 0.0;
    const short rate = XRRConfigCurrentRate(configuration);
    XRRFreeScreenConfigInfo(configuration);
    return rate > 0 ? double(rate) : 0.0;
}

bool has_randr(Display* display, int* event_base, int* major, int* minor) {
    int error_base = 0;
    if (!XRRQueryExtension(display, event_base, &error_base)) return false;
    return XRRQueryVersion(display, major, minor) != 0;
}

}  // namespace

// Each early return hands back what is known so far: an empty layout when the root cannot be read,
// the size without monitors when RandR is absent or older than 1.2.
ScreenLayout read_screen_layout(Display* display) {
    ScreenLayout layout;
    const Window root = DefaultRootWindow(display);
    ErrorTrap trap(display);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, root, &attributes) == 0) return layout;
    layout.screen = cv::Size(attributes.width, attributes.height);
    int event_base = 0;
    int major = 0;
    int minor = 0;
    if (!has_randr(display, &event_base, &major, &minor) || (major == 1 && minor < 2)) return layout;
    // The "Current" call returns what the server already knows instead of probing the outputs
    // again, which can be slow.
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    if (resources == nullptr) return layout;
    const double fallback = screen_rate(display);
    if (major > 1 || minor >= 5) {
        int count = 0;
        // True asks for active monitors only.
        XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
        for (int i = 0; i < count && monitors != nullptr; ++i) {
            MonitorInfo monitor;
            if (char* name = XGetAtomName(display, monitors[i].name)) {
                monitor.name = name;
                XFree(name);
            }
            monitor.area = cv::Rect(monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height);
            // Stops at the first output with a known rate, so a monitor made of several outputs
            // gets one rate and an output that reports nothing is passed over.
            for (int o = 0; o < monitors[i].noutput && monitor.refresh_hz <= 0.0; ++o)
                monitor.refresh_hz = output_refresh(display, resources, monitors[i].outputs[o]);
            if (monitor.refresh_hz <= 0.0) monitor.refresh_hz = fallback;
            layout.monitors.push_back(monitor);
        }
        if (monitors != nullptr) XRRFreeMonitors(monitors);
    } else {
        for (int c = 0; c < resources->ncrtc; ++c) {
            XRRCrtcInfo* info = XRRGetCrtcInfo(display, resources, resources->crtcs[c]);
            if (info == nullptr) continue;
            // A CRTC without a mode or without outputs shows nothing, so it is no monitor.
            if (info->mode != 0 && info->noutput > 0) {
                MonitorInfo monitor;
                monitor.name = "crtc" + std::to_string(c);
                monitor.area = cv::Rect(info->x, info->y, int(info->width), int(info->height));
                monitor.refresh_hz = crtc_refresh(display, resources, resources->crtcs[c]);
                if (monitor.refresh_hz <= 0.0) monitor.refresh_hz = fallback;
                layout.monitors.push_back(monitor);
            }
            XRRFreeCrtcInfo(info);
        }
    }
    XRRFreeScreenResources(resources);
    // An output or CRTC can vanish between the requests above. A list read across such an error
    // may be half old, so it is dropped whole and only the screen size is kept.
    if (trap.sync() != 0) layout.monitors.clear();
    return layout;
}

bool is_xwayland(Display* display) {
    int opcode = 0, event = 0, error = 0;
    if (XQueryExtension(display, "XWAYLAND", &opcode, &event, &error) == True) return true;
    // rfind with position 0 is a prefix test: "XWAYLAND0" matches, a name that merely contains the
    // word does not.
    for (const MonitorInfo& monitor : read_screen_layout(display).monitors)
        if (monitor.name.rfind("XWAYLAND", 0) == 0) return true;
    return false;
}

}  // namespace x11

ScreenLayout current_screen_layout() {
    x11::DisplayConnection connection;
    if (!connection.valid()) return {};
    return x11::read_screen_layout(connection.get());
}

std::optional<cv::Rect> window_screen_area(NativeWindow window) {
    x11::DisplayConnection connection;
    if (!connection.valid() || window == 0) return std::nullopt;
    Display* display = connection.get();
    x11::ErrorTrap trap(display);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, Window(window), &attributes) == 0 || trap.sync() != 0) return std::nullopt;
    int x = 0;
    int y = 0;
    Window child = 0;
    // The position in the attributes is relative to the parent, which is often a window manager's
    // frame, so the window's own origin is translated to root coordinates instead.
    if (!XTranslateCoordinates(display, Window(window), connection.root(), 0, 0, &x, &y, &child) ||
        trap.sync() != 0)
        return std::nullopt;
    return cv::Rect(x, y, attributes.width, attributes.height);
}

namespace {

class X11ScreenWatch final : public ScreenWatch {
public:
    bool open() {
        if (!_connection.valid()) return false;
        Display* display = _connection.get();
        int major = 0;
        int minor = 0;
        int error_base = 0;
        if (!XRRQueryExtension(display, &_event_base, &error_base) || XRRQueryVersion(display, &major, &minor) == 0)
            return false;
        int mask = RRScreenChangeNotifyMask;
        // CRTC and output events exist from RandR 1.2 on; an older server gets only the screen
        // change mask.
        if (major > 1 || minor >= 2) mask |= RRCrtcChangeNotifyMask | RROutputChangeNotifyMask;
        x11::ErrorTrap trap(display);
        XRRSelectInput(display, _connection.root(), mask);
        if (trap.sync() != 0) return false;
        // Read after the events are selected, so a change in between is still announced; in the
        // other order it could be missed.
        _last = x11::read_screen_layout(display);
        return true;
    }

    std::optional<ScreenLayout> take_change() override {
        Display* display = _connection.get();
        if (x11::connection_broken(display)) return std::nullopt;
        bool notified = false;
        // Empties the queue before reading, so a burst of events for one change costs a single
        // read of the layout.
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            // Xlib keeps its own copy of the screen's size and updates it only through this call.
            if (event.type == _event_base + RRScreenChangeNotify) XRRUpdateConfiguration(&event);
            // The range covers both RandR event types: the screen change, and RRNotify, which
            // carries CRTC and output changes as subtypes.
            if (event.type >= _event_base && event.type <= _event_base + RRNotify) notified = true;
        }
        if (!notified) return std::nullopt;
        ScreenLayout now = x11::read_screen_layout(display);
        if (now == _last) return std::nullopt;
        _last = now;
        return now;
    }

private:
    x11::DisplayConnection _connection;
    int _event_base = 0;
    ScreenLayout _last;
};

}  // namespace

std::unique_ptr<ScreenWatch> ScreenWatch::open() {
    auto watch = std::make_unique<X11ScreenWatch>();
    if (!watch->open()) return nullptr;
    return watch;
}

}  // namespace qex
