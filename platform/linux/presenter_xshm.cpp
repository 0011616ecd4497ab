// SPDX-License-Identifier: GPL-3.0-or-later
// The presenter on X11 through shared memory: an ordinary window of the default visual and two
// MIT-SHM images of the window's size, used in turn. Each frame is scaled to the window
// (nearest neighbour, as the OpenGL path samples) and converted to the server's 32-bit pixels
// straight into the image whose last put the server has finished with (prepare), then put with
// XShmPutImage asking for a completion event, and sent (show_prepared); nothing waits for the
// server's copy there. A frame is drawn into an image only once the server has reported that
// image's last put complete; while that report is still out (two puts outstanding), prepare
// waits for it with one round trip. The present time is when the put was sent: the server shows
// a put as it takes it, so the refresh grid is the monitor's rate from the first frame shown.

#include "platform/linux/presenter_window_x11.hpp"
#include "platform/linux/presenters_x11.hpp"
#include "platform/linux/screen_layout_x11.hpp"
#include "platform/linux/x11_shared_segment.hpp"
#include "platform/linux/x11_support.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <array>
#include <memory>
#include <optional>

#include <opencv2/imgproc.hpp>

namespace qex {

namespace {

class ShmPresenter final : public Presenter {
public:
    ShmPresenter(const std::string& title, const cv::Rect& area) {
        if (!_connection.valid()) throw PresenterError(x11::DisplayConnection::failure_reason());
        Display* display = _connection.get();
        const int screen = DefaultScreen(display);
        if (XShmQueryExtension(display) == False)
            throw PresenterError("the X server offers no shared-memory images (MIT-SHM)");
        _visual = DefaultVisual(display, screen);
        _depth = DefaultDepth(display, screen);
        if (!x11::standard_pixel_format(_visual, _depth))
            throw PresenterError("the screen's pixels are not 32-bit blue, green, red");
        _completion_type = XShmGetEventBase(display) + ShmCompletion;
        _window.emplace(display, title, area, _visual, _depth);
        _window->on_other_event([this](const XEvent& event) { take_completion(event); });
        _gc = XCreateGC(display, _window->id(), 0, nullptr);
        _window->map_and_wait();
        _refresh = monitor_for_area(x11::read_screen_layout(display), area).refresh_hz;
        make_images(_window->width(), _window->height());
    }

    ~ShmPresenter() override {
        if (x11::connection_broken(_connection.get())) return;
        x11::ErrorTrap trap(_connection.get());
        drop_images();
        if (_gc != nullptr) XFreeGC(_connection.get(), _gc);
        _window.reset();
    }

    void prepare(const cv::Mat& bgr) override {
        if (bgr.empty() || bgr.type() != CV_8UC3 || x11::connection_broken(_connection.get())) return;
        _window->handle_events();  // completions included
        const int w = _window->width();
        const int h = _window->height();
        if (w != _images[0].image->width || h != _images[0].image->height) make_images(w, h);
        Image& image = _images[_next];
        wait_until_free(image);
        cv::Mat target(h, w, CV_8UC4, image.image->data, size_t(image.image->bytes_per_line));
        if (bgr.cols == w && bgr.rows == h) {
            cv::cvtColor(bgr, target, cv::COLOR_BGR2BGRA);
        } else {
            cv::resize(bgr, _scaled, cv::Size(w, h), 0.0, 0.0, cv::INTER_NEAREST);
            cv::cvtColor(_scaled, target, cv::COLOR_BGR2BGRA);
        }
        _prepared = true;
    }

    void show_prepared() override {
        Display* display = _connection.get();
        if (!_prepared || x11::connection_broken(display)) return;
        _prepared = false;
        const double start = steady_seconds();
        Image& image = _images[_next];
        XShmPutImage(display, _window->id(), _gc, image.image, 0, 0, 0, 0, unsigned(image.image->width),
                     unsigned(image.image->height), True);
        image.busy = true;  // until its completion event: the server reads the segment meanwhile
        XFlush(display);
        _next = 1 - _next;
        _last_present = steady_seconds();
        _shows.record(start, _last_present);
    }

    RefreshTiming refresh_timing() const override { return _shows.timing(_refresh); }

    std::string take_typed_text() override {
        if (x11::connection_broken(_connection.get())) return {};
        return _window->take_typed_text();
    }

    double last_present_time() const override { return _last_present; }
    bool present_time_from_display() const override { return false; }
    double refresh_rate() const override { return _refresh; }
    NativeWindow window() const override { return _window->id(); }
    const char* path_name() const override { return "shared memory"; }

private:
    // One shared-memory image and whether a put of it is still being read by the server.
    struct Image {
        std::unique_ptr<x11::SharedSegment> segment;
        XImage* image = nullptr;
        bool busy = false;
    };

    void take_completion(const XEvent& event) {
        if (event.type != _completion_type) return;
        const auto& done = reinterpret_cast<const XShmCompletionEvent&>(event);
        for (Image& image : _images)
            if (image.segment && image.segment->info()->shmseg == done.shmseg) image.busy = false;
    }

    // The server has finished with every put of `image` before this returns: at once when its
    // completion came, else after one round trip (which the server answers only once it has
    // handled every earlier request, the put included).
    void wait_until_free(Image& image) {
        if (!image.busy) return;
        XSync(_connection.get(), False);
        _window->handle_events();
        image.busy = false;
    }

    void make_images(int w, int h) {
        drop_images();
        Display* display = _connection.get();
        for (Image& image : _images) {
            try {
                image.segment = std::make_unique<x11::SharedSegment>(display, size_t(w) * size_t(h) * 4);
            } catch (const x11::SharedSegmentError& e) {
                drop_images();
                throw PresenterError(e.what());
            }
            image.image = XShmCreateImage(display, _visual, unsigned(_depth), ZPixmap, nullptr,
                                          image.segment->info(), unsigned(w), unsigned(h));
            if (image.image == nullptr || image.image->bits_per_pixel != 32 ||
                size_t(image.image->bytes_per_line) * size_t(h) > image.segment->bytes()) {
                drop_images();
                throw PresenterError("cannot make a shared-memory image of the window's size");
            }
            image.image->data = image.segment->data();
        }
        _next = 0;
    }

    // Detaching a segment is a round trip, so the server is done with it before it goes.
    void drop_images() {
        for (Image& image : _images) {
            if (image.image != nullptr) {
                image.image->data = nullptr;  // the segment is not the image's to free
                XDestroyImage(image.image);
                image.image = nullptr;
            }
            image.segment.reset();
            image.busy = false;
        }
    }

    x11::DisplayConnection _connection;
    Visual* _visual = nullptr;
    int _depth = 0;
    std::optional<x11::PresenterWindow> _window;
    GC _gc = nullptr;
    std::array<Image, 2> _images;
    int _next = 0;  // the image the next frame is drawn into
    int _completion_type = 0;
    cv::Mat _scaled;
    bool _prepared = false;
    ShowTimes _shows;
    double _last_present = 0.0;
    double _refresh = 0.0;
};

}  // namespace

std::unique_ptr<Presenter> open_shared_memory_presenter(const std::string& title, const cv::Rect& area) {
    return std::make_unique<ShmPresenter>(title, area);
}

}  // namespace qex
