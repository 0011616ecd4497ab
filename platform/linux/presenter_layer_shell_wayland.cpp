// SPDX-License-Identifier: GPL-3.0-or-later
// The presenter on a Wayland desktop: a layer-shell surface on the overlay layer (above every
// window, full-screen ones included), anchored to the covered part of one output, taking no
// keyboard and, with an empty input region, no pointer input either: clicks reach the game
// beneath. Frames are converted and scaled to the surface (nearest neighbour) into one of three
// shared-memory buffers (prepare), then attached and committed (show_prepared), which waits
// until the compositor reports the frame presented (presentation feedback) or, without that
// protocol, until its frame callback. The refresh grid comes from the presentation reports:
// their refresh period and the last presented instant.

#include "platform/linux/presenters_wayland.hpp"
#include "platform/show_times.hpp"
#include "platform/linux/wayland_support.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <ctime>

#include <opencv2/imgproc.hpp>

#include "presentation-time-client-protocol.h"
#include "platform/linux/wlr_layer_shell.hpp"

namespace qex {

namespace {

constexpr double CONFIGURE_WAIT_SECONDS = 5.0;
// A compositor sends no frame callback for a surface it does not show; a show then stops
// waiting after this long.
constexpr double PRESENT_WAIT_SECONDS = 0.1;
constexpr size_t BUFFERS = 3;

double timespec_seconds(uint32_t sec_hi, uint32_t sec_lo, uint32_t nsec) {
    return double((uint64_t(sec_hi) << 32) | sec_lo) + double(nsec) * 1e-9;
}

class LayerShellPresenter final : public Presenter {
public:
    LayerShellPresenter(const std::string& title, const cv::Rect& area) {
        if (!_wl.valid()) throw PresenterError(_wl.failure());
        if (_wl.layer_shell() == nullptr)
            throw PresenterError("the compositor offers no layer-shell (zwlr_layer_shell_v1)");
        if (_wl.compositor() == nullptr || _wl.shm() == nullptr)
            throw PresenterError("the compositor offers no shared-memory surfaces");
        const wayland::Output* output = _wl.output_for(area);
        if (output) _refresh_hz = output->refresh_hz;

        _surface = wl_compositor_create_surface(_wl.compositor());
        // Clicks pass through: an empty input region.
        wl_region* empty = wl_compositor_create_region(_wl.compositor());
        wl_surface_set_input_region(_surface, empty);
        wl_region_destroy(empty);
        _layer = zwlr_layer_shell_v1_get_layer_surface(_wl.layer_shell(), _surface, output ? output->proxy : nullptr,
                                                       ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, title.c_str());
        static const zwlr_layer_surface_v1_listener listener = {on_configure, on_closed};
        zwlr_layer_surface_v1_add_listener(_layer, &listener, this);
        const cv::Rect out_area = output ? output->area : cv::Rect();
        if (output && area == out_area) {
            // The whole output, whatever its size becomes.
            zwlr_layer_surface_v1_set_anchor(_layer, ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM |
                                                         ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT |
                                                         ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT);
            zwlr_layer_surface_v1_set_size(_layer, 0, 0);
        } else {
            zwlr_layer_surface_v1_set_anchor(_layer, ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT);
            zwlr_layer_surface_v1_set_size(_layer, uint32_t(area.width), uint32_t(area.height));
            zwlr_layer_surface_v1_set_margin(_layer, area.y - out_area.y, 0, 0, area.x - out_area.x);
        }
        zwlr_layer_surface_v1_set_exclusive_zone(_layer, -1);  // over panels too, never moved by them
        zwlr_layer_surface_v1_set_keyboard_interactivity(_layer, 0);
        wl_surface_commit(_surface);
        if (!_wl.wait_until([this] { return _configured || _closed; }, CONFIGURE_WAIT_SECONDS) || _closed)
            throw PresenterError("the compositor did not place the overlay surface");
        if (_width <= 0 || _height <= 0) {
            _width = area.width;
            _height = area.height;
        }
        make_buffers();
        wl_region* opaque = wl_compositor_create_region(_wl.compositor());
        wl_region_add(opaque, 0, 0, _width, _height);
        wl_surface_set_opaque_region(_surface, opaque);
        wl_region_destroy(opaque);
    }

    ~LayerShellPresenter() override {
        if (_wl.broken()) return;
        if (_callback) wl_callback_destroy(_callback);
        if (_feedback) wp_presentation_feedback_destroy(_feedback);
        drop_buffers();
        if (_layer) zwlr_layer_surface_v1_destroy(_layer);
        if (_surface) wl_surface_destroy(_surface);
        wl_display_flush(_wl.display());
    }

    void prepare(const cv::Mat& bgr) override {
        if (bgr.empty() || bgr.type() != CV_8UC3 || !_wl.dispatch_pending()) return;
        if (_resized) make_buffers();
        Buffer* free_buffer = find_free();
        if (free_buffer == nullptr) {
            _wl.wait_until([this] { return find_free() != nullptr; }, PRESENT_WAIT_SECONDS);
            free_buffer = find_free();
            if (free_buffer == nullptr) return;  // the compositor holds every buffer: skip this frame
        }
        cv::Mat target(_height, _width, CV_8UC4, free_buffer->pixels, size_t(_width) * 4);
        if (bgr.cols == _width && bgr.rows == _height) {
            cv::cvtColor(bgr, target, cv::COLOR_BGR2BGRA);
        } else {
            // Converted at the frame's size, then enlarged straight into the buffer: one pass
            // over the (larger) surface instead of two.
            cv::cvtColor(bgr, _converted, cv::COLOR_BGR2BGRA);
            cv::resize(_converted, target, target.size(), 0.0, 0.0, cv::INTER_NEAREST);
        }
        _prepared = free_buffer;
    }

    void show_prepared() override {
        if (_prepared == nullptr || _wl.broken()) return;
        Buffer* buffer = _prepared;
        _prepared = nullptr;
        const double start = steady_seconds();
        buffer->busy = true;
        wl_surface_attach(_surface, buffer->proxy, 0, 0);
        wl_surface_damage_buffer(_surface, 0, 0, _width, _height);
        if (_callback) wl_callback_destroy(_callback);
        _callback = wl_surface_frame(_surface);
        static const wl_callback_listener frame_listener = {on_frame_done};
        wl_callback_add_listener(_callback, &frame_listener, this);
        _frame_done = false;
        if (_wl.presentation()) {
            if (_feedback) wp_presentation_feedback_destroy(_feedback);
            _feedback = ::wp_presentation_feedback(_wl.presentation(), _surface);
            static const wp_presentation_feedback_listener feedback_listener = {on_sync_output, on_presented,
                                                                                on_discarded};
            wp_presentation_feedback_add_listener(_feedback, &feedback_listener, this);
            _feedback_done = false;
        }
        wl_surface_commit(_surface);
        // The frame is on screen once the compositor says so, or has repainted with it and asks
        // for the next one (some compositors, wlroots' headless one among them, never report
        // presentation).
        _wl.wait_until([this] { return _feedback_done || _frame_done; }, PRESENT_WAIT_SECONDS);
        if (!_feedback_done || !_presented_by_display || _last_present < start) _last_present = steady_seconds();
        _shows.record(start, _last_present);
    }

    std::string take_typed_text() override {
        _wl.dispatch_pending();
        return {};  // the overlay takes no keyboard input
    }

    double last_present_time() const override { return _last_present; }
    bool present_time_from_display() const override { return _presented_by_display; }
    double refresh_rate() const override { return _refresh_hz; }

    RefreshTiming refresh_timing() const override {
        RefreshTiming timing = _shows.timing(_refresh_hz);
        if (_reported_period > 0.0) timing.period = _reported_period;
        if (_presented_by_display && _last_present > 0.0) timing.phase = _last_present;
        // A commit is shown at the compositor's next repaint: the refresh after it was issued.
        timing.swap_waits = true;
        return timing;
    }

    NativeWindow window() const override { return 0; }
    const char* path_name() const override { return "layer-shell, shared memory"; }

private:
    struct Buffer {
        wl_buffer* proxy = nullptr;
        void* pixels = nullptr;
        bool busy = false;
    };

    static void on_configure(void* data, zwlr_layer_surface_v1* layer, uint32_t serial, uint32_t width,
                             uint32_t height) {
        auto* self = static_cast<LayerShellPresenter*>(data);
        zwlr_layer_surface_v1_ack_configure(layer, serial);
        if (width > 0 && height > 0 && (int(width) != self->_width || int(height) != self->_height)) {
            self->_resized = self->_configured;  // after the first placement: new buffers
            self->_width = int(width);
            self->_height = int(height);
        }
        self->_configured = true;
    }
    static void on_closed(void* data, zwlr_layer_surface_v1*) { static_cast<LayerShellPresenter*>(data)->_closed = true; }

    static void on_frame_done(void* data, wl_callback* callback, uint32_t) {
        auto* self = static_cast<LayerShellPresenter*>(data);
        wl_callback_destroy(callback);
        if (self->_callback == callback) self->_callback = nullptr;
        self->_frame_done = true;
    }

    static void on_sync_output(void*, struct wp_presentation_feedback*, wl_output*) {}
    static void on_presented(void* data, struct wp_presentation_feedback* feedback, uint32_t sec_hi, uint32_t sec_lo,
                             uint32_t nsec, uint32_t refresh_ns, uint32_t, uint32_t, uint32_t) {
        auto* self = static_cast<LayerShellPresenter*>(data);
        // The presentation clock is CLOCK_MONOTONIC on Linux compositors, steady_clock's.
        if (self->_wl.presentation_clock() == CLOCK_MONOTONIC) {
            self->_last_present = timespec_seconds(sec_hi, sec_lo, nsec);
            self->_presented_by_display = true;
        }
        if (refresh_ns > 0) self->_reported_period = double(refresh_ns) * 1e-9;
        self->finish_feedback(feedback);
    }
    static void on_discarded(void* data, struct wp_presentation_feedback* feedback) {
        static_cast<LayerShellPresenter*>(data)->finish_feedback(feedback);
    }
    void finish_feedback(struct wp_presentation_feedback* feedback) {
        wp_presentation_feedback_destroy(feedback);
        if (_feedback == feedback) _feedback = nullptr;
        _feedback_done = true;
    }

    static void on_release(void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; }

    Buffer* find_free() {
        for (Buffer& b : _buffers)
            if (!b.busy && &b != _prepared) return &b;
        return nullptr;
    }

    void make_buffers() {
        drop_buffers();
        _resized = false;
        const size_t stride = size_t(_width) * 4;
        const size_t one = stride * size_t(_height);
        _pool_size = one * BUFFERS;
        const int fd = memfd_create("corvanta-overlay", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, off_t(_pool_size)) != 0) {
            if (fd >= 0) close(fd);
            throw PresenterError(std::string("no shared memory for the overlay: ") + std::strerror(errno));
        }
        _pool_memory = mmap(nullptr, _pool_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (_pool_memory == MAP_FAILED) {
            _pool_memory = nullptr;
            close(fd);
            throw PresenterError(std::string("no shared memory for the overlay: ") + std::strerror(errno));
        }
        wl_shm_pool* pool = wl_shm_create_pool(_wl.shm(), fd, int32_t(_pool_size));
        static const wl_buffer_listener release_listener = {on_release};
        for (size_t i = 0; i < BUFFERS; ++i) {
            Buffer& b = _buffers[i];
            b.proxy = wl_shm_pool_create_buffer(pool, int32_t(i * one), _width, _height, int32_t(stride),
                                                WL_SHM_FORMAT_XRGB8888);
            b.pixels = static_cast<char*>(_pool_memory) + i * one;
            b.busy = false;
            wl_buffer_add_listener(b.proxy, &release_listener, &b);
        }
        wl_shm_pool_destroy(pool);
        close(fd);
        _prepared = nullptr;
    }

    void drop_buffers() {
        for (Buffer& b : _buffers) {
            if (b.proxy) wl_buffer_destroy(b.proxy);
            b = Buffer{};
        }
        if (_pool_memory) munmap(_pool_memory, _pool_size);
        _pool_memory = nullptr;
        _prepared = nullptr;
    }

    wayland::Connection _wl;
    wl_surface* _surface = nullptr;
    zwlr_layer_surface_v1* _layer = nullptr;
    wl_callback* _callback = nullptr;
    struct wp_presentation_feedback* _feedback = nullptr;
    bool _configured = false;
    bool _closed = false;
    bool _resized = false;
    bool _frame_done = false;
    bool _feedback_done = false;
    int _width = 0;
    int _height = 0;
    std::array<Buffer, BUFFERS> _buffers{};
    void* _pool_memory = nullptr;
    size_t _pool_size = 0;
    Buffer* _prepared = nullptr;
    cv::Mat _converted;
    double _refresh_hz = 0.0;
    double _reported_period = 0.0;
    double _last_present = 0.0;
    bool _presented_by_display = false;
    ShowTimes _shows;
};

}  // namespace

std::unique_ptr<Presenter> open_layer_shell_presenter(const std::string& title, const cv::Rect& area) {
    return std::make_unique<LayerShellPresenter>(title, area);
}

}  // namespace qex
