// SPDX-License-Identifier: GPL-3.0-or-later
// The presenter on X11 through shared memory: an ordinary window of the default visual and one
// MIT-SHM image of the window's size. Each frame is scaled to the window (nearest neighbour,
// as the OpenGL path samples) and converted to the server's 32-bit pixels straight into the
// segment (prepare), then put with XShmPutImage (show_prepared); the present time is when the
// server has copied it (a round trip after the put), after which the segment may be written
// again. The server shows a put at once: the refresh grid is the monitor's rate from the first
// frame shown.

#include "platform/linux/presenter_window_x11.hpp"
#include "platform/linux/presenters_x11.hpp"
#include "platform/linux/screen_layout_x11.hpp"
#include "platform/linux/x11_shared_segment.hpp"
#include "platform/linux/x11_support.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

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
        _window.emplace(display, title, area, _visual, _depth);
        _gc = XCreateGC(display, _window->id(), 0, nullptr);
        _window->map_and_wait();
        _refresh = monitor_for_area(x11::read_screen_layout(display), area).refresh_hz;
        make_image(_window->width(), _window->height());
    }

    ~ShmPresenter() override {
        if (x11::connection_broken(_connection.get())) return;
        x11::ErrorTrap trap(_connection.get());
        drop_image();
        if (_gc != nullptr) XFreeGC(_connection.get(), _gc);
        _window.reset();
    }

    void prepare(const cv::Mat& bgr) override {
        if (bgr.empty() || bgr.type() != CV_8UC3 || x11::connection_broken(_connection.get())) return;
        _window->handle_events();
        const int w = _window->width();
        const int h = _window->height();
        if (w != _image->width || h != _image->height) make_image(w, h);
        cv::Mat target(h, w, CV_8UC4, _image->data, size_t(_image->bytes_per_line));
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
        XShmPutImage(display, _window->id(), _gc, _image, 0, 0, 0, 0, unsigned(_image->width),
                     unsigned(_image->height), False);
        XSync(display, False);  // the server has copied the frame: on screen, and the segment is free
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
    void make_image(int w, int h) {
        drop_image();
        Display* display = _connection.get();
        try {
            _segment = std::make_unique<x11::SharedSegment>(display, size_t(w) * size_t(h) * 4);
        } catch (const x11::SharedSegmentError& e) {
            throw PresenterError(e.what());
        }
        _image = XShmCreateImage(display, _visual, unsigned(_depth), ZPixmap, nullptr, _segment->info(),
                                 unsigned(w), unsigned(h));
        if (_image == nullptr || _image->bits_per_pixel != 32 ||
            size_t(_image->bytes_per_line) * size_t(h) > _segment->bytes()) {
            drop_image();
            throw PresenterError("cannot make a shared-memory image of the window's size");
        }
        _image->data = _segment->data();
    }

    void drop_image() {
        if (_image != nullptr) {
            _image->data = nullptr;  // the segment is not the image's to free
            XDestroyImage(_image);
            _image = nullptr;
        }
        _segment.reset();
    }

    x11::DisplayConnection _connection;
    Visual* _visual = nullptr;
    int _depth = 0;
    std::optional<x11::PresenterWindow> _window;
    GC _gc = nullptr;
    std::unique_ptr<x11::SharedSegment> _segment;
    XImage* _image = nullptr;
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
