// SPDX-License-Identifier: GPL-3.0-or-later
// Desktop and window capture on X11.
//
// Whole desktop: a frame is composed from the top-level windows rather than read from the
// screen, so that excluded windows (our own overlay) can be left out: the Composite extension
// keeps every top-level window's content in off-screen storage (automatic redirection, the
// server still paints the screen as usual), each visible, non-excluded window is read with
// MIT-SHM XShmGetImage into one shared segment, and the pieces are stacked bottom to top into a
// blue-green-red frame. Whatever no window covers is black. Window attributes are cached and
// refreshed from the structure events of the root window.
//
// One window: the window itself is redirected, its Composite pixmap (named again after every
// resize and map) is read whole, so covered parts and parts off the screen are captured too.
// A frame has the window's size; the window closing ends the capture.
//
// Both are driven by the Damage extension: the capturer's thread sleeps on the connection and
// takes a frame only when the server reports that something was drawn, at most at the target
// rate. Without Damage the desktop is read at the target rate.
//
// Everything the capturer's thread touches lives in one shared state that the thread holds
// too, so that stop() can give up waiting for a thread stuck in a dead server and leave it to
// end on its own.

#include "platform/desktop_capture.hpp"

#include "platform/linux/capture_exclusion_x11.hpp"
#include "platform/linux/screen_layout_x11.hpp"
#include "platform/linux/x11_shared_segment.hpp"
#include "platform/linux/x11_support.hpp"
#include "platform/capture_handoff.hpp"
#include "platform/stage_thread.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace qex {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t POOL_SIZE = 4;  // frame buffers recycled by the grabber
constexpr auto COMPOSITOR_RECHECK = std::chrono::seconds(1);
constexpr int EVENT_WAIT_MS = 20;  // longest sleep on the connection, so that stop is seen soon

// The capture's shared-memory segment: failing to make one is a capture failure.
class SharedSegment : public x11::SharedSegment {
public:
    SharedSegment(Display* display, size_t bytes) try : x11::SharedSegment(display, bytes) {
    } catch (const x11::SharedSegmentError& e) {
        throw CaptureError(std::string(e.what()) + " (a remote display cannot be captured)");
    }
};

// Reads `area` of `drawable` (given in the drawable's coordinates at `source`) through the
// segment into `target` (the same size as `area`). False when the server refused.
bool read_pixels(Display* display, SharedSegment& segment, Drawable drawable, Visual* visual,
                 int depth, cv::Point source, cv::Size size, cv::Mat target) {
    XImage* image = XShmCreateImage(display, visual, unsigned(depth), ZPixmap, nullptr,
                                    segment.info(), unsigned(size.width), unsigned(size.height));
    if (image == nullptr) return false;
    bool ok = size_t(image->bytes_per_line) * size_t(size.height) <= segment.bytes();
    if (ok) {
        image->data = segment.info()->shmaddr;
        x11::ErrorTrap trap(display);  // the drawable may vanish at any moment
        ok = XShmGetImage(display, drawable, image, source.x, source.y, AllPlanes) != 0 &&
             image->bits_per_pixel == 32;
        ok = trap.sync() == 0 && ok;
    }
    if (ok) {
        cv::Mat pixels(size.height, size.width, CV_8UC4, image->data, size_t(image->bytes_per_line));
        cv::cvtColor(pixels, target, cv::COLOR_BGRA2BGR);
    }
    image->data = nullptr;  // the segment is not the image's to free
    XDestroyImage(image);
    return ok;
}

// The connection and the frame hand-off (CaptureHandoff, shared with the other platforms),
// common to both capturers; the thread is the capturer's StageThread. The
// object is shared by the capturer and its thread.
class GrabState : public CaptureHandoff {
public:
    GrabState() {
        if (!connection.valid()) throw CaptureError(x11::DisplayConnection::failure_reason());
        Display* display = connection.get();
        if (XShmQueryExtension(display) == False)
            throw CaptureError("the X server has no MIT-SHM extension");
        int event_base = 0;
        int error_base = 0;
        int major = 0;
        int minor = 2;
        if (!XCompositeQueryExtension(display, &event_base, &error_base) ||
            XCompositeQueryVersion(display, &major, &minor) == 0 || (major == 0 && minor < 2))
            throw CaptureError(
                "the X server has no Composite extension (0.2 or later), which capture needs "
                "to leave the overlay out");
        int damage_error = 0;
        _has_damage = XDamageQueryExtension(display, &_damage_event, &damage_error) != False;
    }
    virtual ~GrabState() = default;
    GrabState(const GrabState&) = delete;
    GrabState& operator=(const GrabState&) = delete;

    // The thread's body, until `stop` is set. A failure is handed to the reader of the frames
    // (latest_frame throws it), who decides what it means for the run.
    void run(const std::atomic<bool>& stop) {
        try {
            loop(stop);
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> lock(mutex);
            error = std::string("desktop capture failed: ") + e.what();
        }
        mark_finished();
    }

    x11::DisplayConnection connection;
    Clock::duration period{};
    // Size of what is captured now (the screen, or the window); read by any thread.
    std::atomic<int> width{0};
    std::atomic<int> height{0};
    // The hand-off's mutex also guards the pool's membership test.

protected:
    // Handles one event other than Damage's; may set `_dirty`.
    virtual void handle_event(const XEvent& event) = 0;
    // Takes a frame; nothing when there is nothing to take right now.
    virtual std::shared_ptr<cv::Mat> grab() = 0;
    // Empties the damage recorded so far, so that drawing from now on is reported again.
    virtual void clear_damage() = 0;

    // Damage reports on `drawable` from now on; 0 without the extension or the drawable.
    Damage watch_damage(Drawable drawable) {
        if (!_has_damage) return 0;
        x11::ErrorTrap trap(connection.get());
        Damage damage = XDamageCreate(connection.get(), drawable, XDamageReportNonEmpty);
        return trap.sync() == 0 ? damage : 0;
    }
    void forget_damage(Damage damage) {
        if (damage == 0 || x11::connection_broken(connection.get())) return;
        x11::ErrorTrap trap(connection.get());  // gone already when its drawable was destroyed
        XDamageDestroy(connection.get(), damage);
    }

    void end(const std::string& why) {
        std::lock_guard<std::mutex> lock(mutex);
        ended = why;
        news.notify_all();
    }

    // A frame buffer of this size that no consumer holds any more, or a new one.
    std::shared_ptr<cv::Mat> acquire_buffer(int width, int height) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            _pool.erase(std::remove_if(_pool.begin(), _pool.end(),
                                       [&](const auto& buffer) {
                                           return buffer->cols != width || buffer->rows != height;
                                       }),
                        _pool.end());
            for (auto& buffer : _pool)
                if (buffer != latest && buffer.use_count() == 1) return buffer;
        }
        auto buffer = std::make_shared<cv::Mat>(height, width, CV_8UC3);
        std::lock_guard<std::mutex> lock(mutex);
        if (_pool.size() < POOL_SIZE) _pool.push_back(buffer);
        return buffer;
    }

    bool _dirty = true;  // something changed since the last frame (the first frame always)

private:
    void loop(const std::atomic<bool>& stop) {
        Display* display = connection.get();
        auto next_allowed = Clock::now();
        while (!stop) {
            if (x11::connection_lost()) throw CaptureError("the connection to the X server was lost");
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (_has_damage && event.type == _damage_event + XDamageNotify) _dirty = true;
                else handle_event(event);
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!ended.empty()) return;
            }
            const auto now = Clock::now();
            if ((_dirty || !_has_damage) && now >= next_allowed) {
                // Damage drawn from here on is reported again, so nothing drawn during the
                // read is missed.
                if (_has_damage) clear_damage();
                _dirty = false;
                next_allowed = now + period;
                if (auto frame = grab()) {
                    std::lock_guard<std::mutex> lock(mutex);
                    latest = std::move(frame);
                    fresh = true;
                    news.notify_all();
                }
                continue;
            }
            int wait_ms = EVENT_WAIT_MS;
            if (_dirty || !_has_damage) {
                const auto left = std::chrono::duration_cast<std::chrono::microseconds>(next_allowed - now);
                wait_ms = std::clamp(int((left.count() + 999) / 1000), 0, EVENT_WAIT_MS);
            }
            if (XPending(display) > 0) continue;
            pollfd fd{ConnectionNumber(display), POLLIN, 0};
            poll(&fd, 1, wait_ms);
        }
    }

    bool _has_damage = false;
    int _damage_event = 0;
    std::vector<std::shared_ptr<cv::Mat>> _pool;
};

struct WindowInfo {
    bool drawable = false;  // viewable, InputOutput, a pixel format we read
    cv::Rect content;       // inside the border, in root coordinates
    Visual* visual = nullptr;
    int depth = 0;
    Damage damage = 0;  // reports the window's drawing, wherever it is covered
};

class DesktopGrab final : public GrabState {
public:
    DesktopGrab() {
        Display* display = connection.get();
        const int screen = DefaultScreen(display);
        _root = RootWindow(display, screen);
        width = DisplayWidth(display, screen);
        height = DisplayHeight(display, screen);
        if (!x11::standard_pixel_format(DefaultVisual(display, screen), DefaultDepth(display, screen)) ||
            ImageByteOrder(display) != LSBFirst)
            throw CaptureError("the X screen's pixel format is not 24-bit true colour");
        _segment = std::make_unique<SharedSegment>(display, size_t(width) * height * 4);
        _cm_selection = x11::atom(display, ("_NET_WM_CM_S" + std::to_string(screen)).c_str());
        _xwayland = x11::is_xwayland(display);

        x11::ErrorTrap trap(display);
        XCompositeRedirectSubwindows(display, _root, CompositeRedirectAutomatic);
        // The root's own structure events too: its size follows the screen's (RandR).
        XSelectInput(display, _root, SubstructureNotifyMask | StructureNotifyMask);
        int randr_error = 0;
        if (XRRQueryExtension(display, &_randr_event, &randr_error))
            XRRSelectInput(display, _root, RRScreenChangeNotifyMask);
        else
            _randr_event = -1;
        if (int error = trap.sync(); error != 0)
            throw CaptureError("cannot follow the desktop's windows: " +
                               x11::error_text(display, error));
    }

    ~DesktopGrab() override {
        for (auto& [window, info] : _windows) forget_damage(info.damage);
    }

private:
    // Drops the cached attributes of every top-level window that was created, destroyed,
    // mapped, unmapped, moved, resized or reparented; follows the screen's size.
    void handle_event(const XEvent& event) override {
        if (_randr_event >= 0 && event.type == _randr_event + RRScreenChangeNotify) {
            XEvent copy = event;
            XRRUpdateConfiguration(&copy);
            follow_screen_size();
            return;
        }
        switch (event.type) {
            case ConfigureNotify:
                if (event.xconfigure.window == _root) follow_screen_size();
                else forget(event.xconfigure.window);
                break;
            case MapNotify: forget(event.xmap.window); break;
            case UnmapNotify: forget(event.xunmap.window); break;
            case DestroyNotify: forget(event.xdestroywindow.window); break;
            case ReparentNotify: forget(event.xreparent.window); break;
            case CreateNotify: forget(event.xcreatewindow.window); break;
            case GravityNotify: forget(event.xgravity.window); break;
            case CirculateNotify: forget(event.xcirculate.window); break;
            default: return;
        }
        _dirty = true;
    }

    // A new screen size: frames of that size from now on, read through a segment to match.
    void follow_screen_size() {
        Display* display = connection.get();
        XWindowAttributes attributes{};
        x11::ErrorTrap trap(display);
        if (XGetWindowAttributes(display, _root, &attributes) == 0 || trap.sync() != 0) return;
        if (attributes.width == width && attributes.height == height) return;
        _segment.reset();
        _segment = std::make_unique<SharedSegment>(display, size_t(attributes.width) * size_t(attributes.height) * 4);
        width = attributes.width;
        height = attributes.height;
        for (auto& [window, info] : _windows) forget_damage(info.damage);
        _windows.clear();
        _dirty = true;
    }

    void forget(Window window) {
        auto it = _windows.find(window);
        if (it == _windows.end()) return;
        forget_damage(it->second.damage);
        _windows.erase(it);
    }

    // Each window that goes into frames reports its own drawing: damage of the screen would
    // miss a game that the overlay covers, and report every frame the overlay shows.
    void clear_damage() override {
        Display* display = connection.get();
        x11::ErrorTrap trap(display);
        for (auto& [window, info] : _windows)
            if (info.damage != 0) XDamageSubtract(display, info.damage, None, None);
    }

    std::shared_ptr<cv::Mat> grab() override {
        Display* display = connection.get();
        refresh_compositor_window();
        std::set<Window> skipped = x11::excluded_top_levels(display);
        if (_compositor_window != 0) skipped.insert(_compositor_window);

        auto frame = acquire_buffer(width, height);
        frame->setTo(cv::Scalar::all(0));
        const cv::Rect screen(0, 0, width, height);
        for (Window window : x11::children(display, _root)) {
            if (skipped.count(window) != 0) {
                forget(window);  // its drawing no longer matters
                continue;
            }
            const WindowInfo& info = window_info(window);
            if (!info.drawable) continue;
            const cv::Rect area = info.content & screen;
            if (area.empty()) continue;
            if (!read_pixels(display, *_segment, window, info.visual, info.depth,
                             area.tl() - info.content.tl(), area.size(), (*frame)(area)))
                forget(window);
        }
        return frame;
    }

    const WindowInfo& window_info(Window window) {
        auto it = _windows.find(window);
        if (it != _windows.end()) return it->second;
        WindowInfo info;
        XWindowAttributes attributes{};
        x11::ErrorTrap trap(connection.get());
        if (XGetWindowAttributes(connection.get(), window, &attributes) != 0 &&
            attributes.map_state == IsViewable && attributes.c_class == InputOutput) {
            info.content = cv::Rect(attributes.x + attributes.border_width,
                                    attributes.y + attributes.border_width, attributes.width,
                                    attributes.height);
            info.visual = attributes.visual;
            info.depth = attributes.depth;
            info.drawable = x11::standard_pixel_format(info.visual, info.depth);
            if (info.drawable) info.damage = watch_damage(window);
        }
        return _windows.emplace(window, info).first->second;
    }

    // A compositing manager shows everything through the Composite overlay window, a child of
    // the root above all others that would contain our overlay too: it is never read.
    void refresh_compositor_window() {
        const auto now = Clock::now();
        if (now < _next_compositor_check) return;
        _next_compositor_check = now + COMPOSITOR_RECHECK;
        Display* display = connection.get();
        x11::ErrorTrap trap(display);
        // Under XWayland the compositing manager is the Wayland compositor's window manager,
        // which keeps no overlay window: asking for it would map one (a new surface on the
        // Wayland desktop, every check) only to unmap it again.
        if (_xwayland || XGetSelectionOwner(display, _cm_selection) == None) {
            _compositor_window = 0;
            return;
        }
        // The compositor holds the overlay window mapped already; taking and releasing a
        // reference only tells us its id.
        _compositor_window = XCompositeGetOverlayWindow(display, _root);
        XCompositeReleaseOverlayWindow(display, _root);
    }

    std::unique_ptr<SharedSegment> _segment;
    Window _root = 0;
    int _randr_event = -1;  // RandR's first event code; -1 without RandR
    Atom _cm_selection = None;
    bool _xwayland = false;  // the X server is XWayland
    std::map<Window, WindowInfo> _windows;
    Window _compositor_window = 0;
    Clock::time_point _next_compositor_check{};
};

class WindowGrab final : public GrabState {
public:
    explicit WindowGrab(Window window) : _window(window) {
        Display* display = connection.get();
        XWindowAttributes attributes{};
        {
            x11::ErrorTrap trap(display);
            if (window == 0 || XGetWindowAttributes(display, window, &attributes) == 0 ||
                trap.sync() != 0)
                throw CaptureError("there is no window " + hex(window) + " to capture");
        }
        if (attributes.c_class != InputOutput || !x11::standard_pixel_format(attributes.visual, attributes.depth) ||
            ImageByteOrder(display) != LSBFirst)
            throw CaptureError("the window " + hex(window) + " is not drawn in 24-bit true colour");
        _visual = attributes.visual;
        _depth = attributes.depth;
        width = attributes.width;
        height = attributes.height;
        _border = attributes.border_width;
        _viewable = attributes.map_state == IsViewable;

        x11::ErrorTrap trap(display);
        XSelectInput(display, window, StructureNotifyMask);
        // Its own off-screen storage: the whole window, whatever covers it. Another client's
        // redirection (a compositor's) serves as well, so a refusal is not an error.
        XCompositeRedirectWindow(display, window, CompositeRedirectAutomatic);
        trap.sync();
        _damage = watch_damage(window);
        name_pixmap();
    }

    ~WindowGrab() override {
        free_pixmap();
        forget_damage(_damage);
    }

    Window window() const { return _window; }

private:
    static std::string hex(Window window) {
        char text[32];
        std::snprintf(text, sizeof(text), "0x%lx", static_cast<unsigned long>(window));
        return text;
    }

    void handle_event(const XEvent& event) override {
        switch (event.type) {
            case ConfigureNotify:
                if (event.xconfigure.window != _window) return;
                if (event.xconfigure.width != width || event.xconfigure.height != height ||
                    event.xconfigure.border_width != _border) {
                    width = event.xconfigure.width;
                    height = event.xconfigure.height;
                    _border = event.xconfigure.border_width;
                    name_pixmap();
                    _dirty = true;
                }
                return;
            case MapNotify:
                if (event.xmap.window != _window) return;
                _viewable = true;
                name_pixmap();
                _dirty = true;
                return;
            case UnmapNotify:
                if (event.xunmap.window != _window) return;
                _viewable = false;
                free_pixmap();
                return;
            case DestroyNotify:
                if (event.xdestroywindow.window == _window) end("the captured window was closed");
                return;
            default: return;
        }
    }

    void clear_damage() override {
        if (_damage == 0) return;
        x11::ErrorTrap trap(connection.get());
        XDamageSubtract(connection.get(), _damage, None, None);
    }

    std::shared_ptr<cv::Mat> grab() override {
        if (!_viewable || _pixmap == 0 || width <= 0 || height <= 0) return nullptr;
        Display* display = connection.get();
        const size_t bytes = size_t(width) * size_t(height) * 4;
        if (!_segment || _segment->bytes() < bytes) {
            _segment.reset();
            _segment = std::make_unique<SharedSegment>(display, bytes);
        }
        auto frame = acquire_buffer(width, height);
        if (read_pixels(display, *_segment, _pixmap, _visual, _depth, {_border, _border},
                        {width, height}, *frame))
            return frame;
        // Refused: the window may have gone between its last event and this read.
        XWindowAttributes attributes{};
        x11::ErrorTrap trap(display);
        if (XGetWindowAttributes(display, _window, &attributes) == 0 || trap.sync() != 0)
            end("the captured window was closed");
        return nullptr;
    }

    // The window's current storage; it is replaced whenever the window is resized or mapped.
    void name_pixmap() {
        free_pixmap();
        if (!_viewable) return;
        Display* display = connection.get();
        x11::ErrorTrap trap(display);
        _pixmap = XCompositeNameWindowPixmap(display, _window);
        if (trap.sync() != 0) _pixmap = 0;
    }

    void free_pixmap() {
        if (_pixmap == 0 || x11::connection_broken(connection.get())) {
            _pixmap = 0;
            return;
        }
        x11::ErrorTrap trap(connection.get());
        XFreePixmap(connection.get(), _pixmap);
        _pixmap = 0;
    }

    Window _window;
    Visual* _visual = nullptr;
    int _depth = 0;
    int _border = 0;
    bool _viewable = false;
    Pixmap _pixmap = 0;
    Damage _damage = 0;
    std::unique_ptr<SharedSegment> _segment;
};

class X11Capture final : public DesktopCapture {
public:
    X11Capture(std::shared_ptr<GrabState> state, Window window) : _state(std::move(state)), _window(window) {}

    ~X11Capture() override { stop(); }

    void start(int target_fps) override {
        if (_thread.running() || _thread.finished()) throw CaptureError("capture already started");
        if (target_fps <= 0) throw CaptureError("the capture rate must be positive");
        _state->period = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / target_fps));
        _thread.start([state = _state](const std::atomic<bool>& stop) { state->run(stop); });
    }

    std::shared_ptr<const cv::Mat> latest_frame() override { return _state->take(); }

    bool wait_for_frame(double seconds) override { return _state->wait(seconds); }

    void stop() override {
        // A thread that does not come back holds its own share of the state and ends with the
        // process at the latest.
        _thread.stop(std::chrono::duration<double>(STOP_WAIT).count());
        _state->close();
    }

    int width() const override { return _state->width; }
    int height() const override { return _state->height; }
    NativeWindow window() const override { return _window; }

private:
    std::shared_ptr<GrabState> _state;
    Window _window;
    StageThread _thread{"CaptureGrab"};
};

}  // namespace

std::shared_ptr<DesktopCapture> DesktopCapture::open() {
    return std::make_shared<X11Capture>(std::make_shared<DesktopGrab>(), Window(0));
}

std::shared_ptr<DesktopCapture> DesktopCapture::open_window(NativeWindow window) {
    return std::make_shared<X11Capture>(std::make_shared<WindowGrab>(Window(window)), Window(window));
}

}  // namespace qex
