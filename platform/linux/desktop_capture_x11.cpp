// Desktop capture on X11.
//
// A frame is composed from the top-level windows rather than read from the screen, so that
// excluded windows (our own overlay) can be left out: the Composite extension keeps every
// top-level window's content in off-screen storage (automatic redirection, the server still
// paints the screen as usual), each visible, non-excluded window is read with MIT-SHM
// XShmGetImage into one shared segment, and the pieces are stacked bottom to top into a
// blue-green-red frame. Whatever no window covers is black. Window attributes are cached and
// refreshed from the structure events of the root window, so a frame costs one tree query plus
// one image read per visible window.

#include "platform/desktop_capture.hpp"

#include "platform/linux/capture_exclusion_x11.hpp"
#include "platform/linux/x11_support.hpp"
#include "platform/thread_name.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace qex {

namespace x11 {

namespace {
std::mutex g_exclusion_mutex;
std::vector<Window> g_exclusions;
}  // namespace

void add_capture_exclusion(Window window) {
    std::lock_guard<std::mutex> lock(g_exclusion_mutex);
    if (std::find(g_exclusions.begin(), g_exclusions.end(), window) == g_exclusions.end())
        g_exclusions.push_back(window);
}

void remove_capture_exclusion(Window window) {
    std::lock_guard<std::mutex> lock(g_exclusion_mutex);
    g_exclusions.erase(std::remove(g_exclusions.begin(), g_exclusions.end(), window),
                       g_exclusions.end());
}

std::vector<Window> capture_exclusions() {
    std::lock_guard<std::mutex> lock(g_exclusion_mutex);
    return g_exclusions;
}

}  // namespace x11

namespace {

using Clock = std::chrono::steady_clock;

constexpr int POOL_SIZE = 4;                        // frame buffers recycled by the grabber
constexpr auto COMPOSITOR_RECHECK = std::chrono::seconds(1);

// One shared-memory segment attached to the X server, big enough for a full screen at 32 bits
// per pixel. The segment is marked for removal as soon as both sides are attached, so it never
// outlives the process.
class SharedSegment {
public:
    SharedSegment(Display* display, size_t bytes) : _display(display) {
        _info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (_info.shmid < 0) throw CaptureError("cannot create a shared-memory segment");
        _info.shmaddr = static_cast<char*>(shmat(_info.shmid, nullptr, 0));
        if (_info.shmaddr == reinterpret_cast<char*>(-1)) {
            shmctl(_info.shmid, IPC_RMID, nullptr);
            throw CaptureError("cannot map a shared-memory segment");
        }
        _info.readOnly = False;
        x11::ErrorTrap trap(display);
        const bool attached = XShmAttach(display, &_info) != 0;
        const int error = trap.sync();
        shmctl(_info.shmid, IPC_RMID, nullptr);
        if (!attached || error != 0) {
            shmdt(_info.shmaddr);
            throw CaptureError(
                "the X server cannot share memory with this process (MIT-SHM attach failed; a "
                "remote display cannot be captured)");
        }
    }
    ~SharedSegment() {
        x11::ErrorTrap trap(_display);
        XShmDetach(_display, &_info);
        trap.sync();
        shmdt(_info.shmaddr);
    }
    SharedSegment(const SharedSegment&) = delete;
    SharedSegment& operator=(const SharedSegment&) = delete;

    XShmSegmentInfo* info() { return &_info; }

private:
    Display* _display;
    XShmSegmentInfo _info{};
};

struct WindowInfo {
    bool drawable = false;  // viewable, InputOutput, a pixel format we read
    cv::Rect content;       // inside the border, in root coordinates
    Visual* visual = nullptr;
    int depth = 0;
};

bool standard_pixel_format(const Visual* visual, int depth) {
    return (depth == 24 || depth == 32) && visual != nullptr && visual->red_mask == 0xff0000 &&
           visual->green_mask == 0x00ff00 && visual->blue_mask == 0x0000ff;
}

class X11DesktopCapture final : public DesktopCapture {
public:
    X11DesktopCapture() {
        if (!_connection.valid()) throw CaptureError(x11::DisplayConnection::failure_reason());
        Display* display = _connection.get();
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
        const int screen = DefaultScreen(display);
        _root = RootWindow(display, screen);
        _width = DisplayWidth(display, screen);
        _height = DisplayHeight(display, screen);
        if (!standard_pixel_format(DefaultVisual(display, screen), DefaultDepth(display, screen)) ||
            ImageByteOrder(display) != LSBFirst)
            throw CaptureError("the X screen's pixel format is not 24-bit true colour");
        _segment = std::make_unique<SharedSegment>(display, size_t(_width) * _height * 4);
        _cm_selection = x11::atom(display, ("_NET_WM_CM_S" + std::to_string(screen)).c_str());
        _exclusion_mark = x11::atom(display, x11::EXCLUSION_PROPERTY);

        x11::ErrorTrap trap(display);
        XCompositeRedirectSubwindows(display, _root, CompositeRedirectAutomatic);
        XSelectInput(display, _root, SubstructureNotifyMask);
        if (int error = trap.sync(); error != 0)
            throw CaptureError("cannot follow the desktop's windows: " +
                               x11::error_text(display, error));
    }

    ~X11DesktopCapture() override { stop(); }

    void start(int target_fps) override {
        if (_thread.joinable()) throw CaptureError("capture already started");
        if (target_fps <= 0) throw CaptureError("the capture rate must be positive");
        _period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / target_fps));
        _stop = false;
        _thread = std::thread([this] { grab_loop(); });
    }

    std::shared_ptr<const cv::Mat> latest_frame() override {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_error.empty()) throw CaptureError(_error);
        if (!_fresh) return nullptr;
        _fresh = false;
        return _latest;
    }

    void stop() override {
        _stop = true;
        if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) _thread.join();
        std::lock_guard<std::mutex> lock(_mutex);
        _fresh = false;
        _latest.reset();
    }

    int width() const override { return _width; }
    int height() const override { return _height; }

private:
    void grab_loop() {
        set_current_thread_name("CaptureGrab");
        auto next = Clock::now();
        try {
            while (!_stop) {
                auto frame = acquire_buffer();
                grab(*frame);
                {
                    std::lock_guard<std::mutex> lock(_mutex);
                    _latest = frame;
                    _fresh = true;
                }
                next += _period;
                const auto now = Clock::now();
                if (next < now - _period) next = now;  // fell behind: do not try to catch up
                std::this_thread::sleep_until(next);
            }
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> lock(_mutex);
            _error = std::string("desktop capture failed: ") + e.what();
        }
    }

    // A frame buffer that no consumer holds any more, or a new one.
    std::shared_ptr<cv::Mat> acquire_buffer() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            for (auto& buffer : _pool)
                if (buffer != _latest && buffer.use_count() == 1) return buffer;
        }
        auto buffer = std::make_shared<cv::Mat>(_height, _width, CV_8UC3);
        if (_pool.size() < POOL_SIZE) _pool.push_back(buffer);
        return buffer;
    }

    void grab(cv::Mat& frame) {
        Display* display = _connection.get();
        forget_changed_windows();
        refresh_compositor_window();

        std::set<Window> skipped = excluded_top_levels();
        if (_compositor_window != 0) skipped.insert(_compositor_window);

        frame.setTo(cv::Scalar::all(0));
        const cv::Rect screen(0, 0, _width, _height);
        for (Window window : x11::children(display, _root)) {
            if (skipped.count(window) != 0) continue;
            const WindowInfo& info = window_info(window);
            if (!info.drawable) continue;
            const cv::Rect area = info.content & screen;
            if (area.empty()) continue;
            if (!read_window(window, info, area, frame)) _windows.erase(window);
        }
    }

    // The top-level windows holding a registered window that still carries our mark.
    std::set<Window> excluded_top_levels() {
        Display* display = _connection.get();
        std::set<Window> top_levels;
        for (Window window : x11::capture_exclusions()) {
            if (!carries_our_mark(window)) {
                x11::remove_capture_exclusion(window);
                continue;
            }
            if (Window top = x11::top_level_ancestor(display, window); top != 0) top_levels.insert(top);
        }
        return top_levels;
    }

    bool carries_our_mark(Window window) {
        Display* display = _connection.get();
        x11::ErrorTrap trap(display);
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        bool ours = false;
        if (XGetWindowProperty(display, window, _exclusion_mark, 0, 1, False, XA_CARDINAL, &type,
                               &format, &count, &remaining, &data) == Success &&
            data != nullptr && format == 32 && count == 1)
            ours = (*reinterpret_cast<unsigned long*>(data) & 0xFFFFFFFFul) == unsigned(getpid());
        if (data != nullptr) XFree(data);
        return ours;
    }

    bool read_window(Window window, const WindowInfo& info, const cv::Rect& area, cv::Mat& frame) {
        Display* display = _connection.get();
        XImage* image = XShmCreateImage(display, info.visual, unsigned(info.depth), ZPixmap,
                                        nullptr, _segment->info(), unsigned(area.width),
                                        unsigned(area.height));
        if (image == nullptr) return false;
        image->data = _segment->info()->shmaddr;
        bool ok = false;
        {
            x11::ErrorTrap trap(display);  // the window may vanish at any moment
            ok = XShmGetImage(display, window, image, area.x - info.content.x,
                              area.y - info.content.y, AllPlanes) != 0 &&
                 image->bits_per_pixel == 32;
        }
        if (ok) {
            cv::Mat pixels(area.height, area.width, CV_8UC4, image->data,
                           size_t(image->bytes_per_line));
            cv::Mat target = frame(area);
            cv::cvtColor(pixels, target, cv::COLOR_BGRA2BGR);
        }
        image->data = nullptr;  // the segment is not the image's to free
        XDestroyImage(image);
        return ok;
    }

    const WindowInfo& window_info(Window window) {
        auto it = _windows.find(window);
        if (it != _windows.end()) return it->second;
        WindowInfo info;
        XWindowAttributes attributes{};
        x11::ErrorTrap trap(_connection.get());
        if (XGetWindowAttributes(_connection.get(), window, &attributes) != 0 &&
            attributes.map_state == IsViewable && attributes.c_class == InputOutput) {
            info.content = cv::Rect(attributes.x + attributes.border_width,
                                    attributes.y + attributes.border_width, attributes.width,
                                    attributes.height);
            info.visual = attributes.visual;
            info.depth = attributes.depth;
            info.drawable = standard_pixel_format(info.visual, info.depth);
        }
        return _windows.emplace(window, info).first->second;
    }

    // Drops the cached attributes of every top-level window that was created, destroyed,
    // mapped, unmapped, moved, resized or reparented since the last frame.
    void forget_changed_windows() {
        Display* display = _connection.get();
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            switch (event.type) {
                case ConfigureNotify: _windows.erase(event.xconfigure.window); break;
                case MapNotify: _windows.erase(event.xmap.window); break;
                case UnmapNotify: _windows.erase(event.xunmap.window); break;
                case DestroyNotify: _windows.erase(event.xdestroywindow.window); break;
                case ReparentNotify: _windows.erase(event.xreparent.window); break;
                case CreateNotify: _windows.erase(event.xcreatewindow.window); break;
                case GravityNotify: _windows.erase(event.xgravity.window); break;
                case CirculateNotify: _windows.erase(event.xcirculate.window); break;
                default: break;
            }
        }
    }

    // A compositing manager shows everything through the Composite overlay window, a child of
    // the root above all others that would contain our overlay too: it is never read.
    void refresh_compositor_window() {
        const auto now = Clock::now();
        if (now < _next_compositor_check) return;
        _next_compositor_check = now + COMPOSITOR_RECHECK;
        Display* display = _connection.get();
        x11::ErrorTrap trap(display);
        if (XGetSelectionOwner(display, _cm_selection) == None) {
            _compositor_window = 0;
            return;
        }
        // The compositor holds the overlay window mapped already; taking and releasing a
        // reference only tells us its id.
        _compositor_window = XCompositeGetOverlayWindow(display, _root);
        XCompositeReleaseOverlayWindow(display, _root);
    }

    x11::DisplayConnection _connection;
    std::unique_ptr<SharedSegment> _segment;
    Window _root = 0;
    int _width = 0;
    int _height = 0;
    Atom _cm_selection = None;
    Atom _exclusion_mark = None;

    std::thread _thread;
    std::atomic<bool> _stop{false};
    Clock::duration _period{};

    std::mutex _mutex;  // guards _latest, _fresh, _error and the pool's membership test
    std::shared_ptr<cv::Mat> _latest;
    bool _fresh = false;
    std::string _error;

    // Grabber thread only.
    std::vector<std::shared_ptr<cv::Mat>> _pool;
    std::map<Window, WindowInfo> _windows;
    Window _compositor_window = 0;
    Clock::time_point _next_compositor_check{};
};

}  // namespace

std::shared_ptr<DesktopCapture> DesktopCapture::open() {
    return std::make_shared<X11DesktopCapture>();
}

}  // namespace qex
