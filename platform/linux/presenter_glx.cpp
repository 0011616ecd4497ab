// SPDX-License-Identifier: GPL-3.0-or-later
// The presenter on X11 with OpenGL through GLX: a double-buffered true-colour window, one
// texture re-filled with every frame and drawn as one quad over the window, swap interval 1
// (GLX_EXT_swap_control or GLX_MESA_swap_control where offered), and the present time from
// glXWaitForSbcOML when GLX_OML_sync_control is offered. A frame is drawn and finished in
// prepare, so that showing it is the swap alone; where the swap does not wait for the refresh,
// showing completes once the server has the pixels (XSync), and the recent swap times say how
// early a show must start to reach a given refresh.

#include "platform/presenter.hpp"

#include "platform/linux/presenter_window_x11.hpp"
#include "platform/linux/presenters_x11.hpp"
#include "platform/linux/screen_layout_x11.hpp"
#include "platform/linux/x11_support.hpp"

#include <GL/gl.h>
#include <GL/glx.h>
#include <GL/glxext.h>

#include <cstring>
#include <optional>

namespace qex {

namespace {

using SwapIntervalExt = void (*)(Display*, GLXDrawable, int);
using SwapIntervalMesa = int (*)(unsigned int);
using WaitForSbcOml = Bool (*)(Display*, GLXDrawable, int64_t, int64_t*, int64_t*, int64_t*);
using GetSyncValuesOml = Bool (*)(Display*, GLXDrawable, int64_t*, int64_t*, int64_t*);
using QueryRendererInteger = Bool (*)(Display*, int, int, int, unsigned int*);

bool has_extension(const char* list, const char* name) {
    if (list == nullptr) return false;
    const size_t length = std::strlen(name);
    for (const char* at = std::strstr(list, name); at != nullptr; at = std::strstr(at + 1, name))
        if ((at == list || at[-1] == ' ') && (at[length] == ' ' || at[length] == '\0')) return true;
    return false;
}

template <class Function>
Function gl_function(const char* name) {
    return reinterpret_cast<Function>(glXGetProcAddressARB(reinterpret_cast<const GLubyte*>(name)));
}

class GlxPresenter final : public Presenter {
public:
    GlxPresenter(const std::string& title, const cv::Rect& area) {
        if (!_connection.valid()) throw PresenterError(x11::DisplayConnection::failure_reason());
        Display* display = _connection.get();
        const int screen = DefaultScreen(display);
        int error_base = 0;
        int event_base = 0;
        if (!glXQueryExtension(display, &error_base, &event_base))
            throw PresenterError("the X server offers no OpenGL (GLX)");
        int attributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8,
                            GLX_BLUE_SIZE, 8, None};
        XVisualInfo* visual = glXChooseVisual(display, screen, attributes);
        if (visual == nullptr) throw PresenterError("the X server has no double-buffered true-colour OpenGL visual");

        _window.emplace(display, title, area, visual->visual, visual->depth);
        _context = glXCreateContext(display, visual, nullptr, True);
        XFree(visual);
        if (_context == nullptr) throw PresenterError("cannot create an OpenGL context");
        _window->map_and_wait();
        glXMakeCurrent(display, _window->id(), _context);

        const char* extensions = glXQueryExtensionsString(display, screen);
        if (has_extension(extensions, "GLX_EXT_swap_control")) {
            if (auto set = gl_function<SwapIntervalExt>("glXSwapIntervalEXT")) {
                set(display, _window->id(), 1);
                _swap_waits = true;
            }
        } else if (has_extension(extensions, "GLX_MESA_swap_control")) {
            if (auto set = gl_function<SwapIntervalMesa>("glXSwapIntervalMESA")) _swap_waits = set(1) == 0;
        }
        if (has_extension(extensions, "GLX_OML_sync_control")) {
            _wait_for_sbc = gl_function<WaitForSbcOml>("glXWaitForSbcOML");
            _get_sync_values = gl_function<GetSyncValuesOml>("glXGetSyncValuesOML");
        }
        _refresh = monitor_for_area(x11::read_screen_layout(display), area).refresh_hz;

        glGenTextures(1, &_texture);
        glBindTexture(GL_TEXTURE_2D, _texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);  // the cheapest, and text stays sharp
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glEnable(GL_TEXTURE_2D);
        glDisable(GL_DEPTH_TEST);
    }

    ~GlxPresenter() override {
        if (x11::connection_broken(_connection.get())) return;
        Display* display = _connection.get();
        x11::ErrorTrap trap(display);
        if (_context != nullptr) {
            glXMakeCurrent(display, None, nullptr);
            glXDestroyContext(display, _context);
        }
        _window.reset();
    }

    void prepare(const cv::Mat& bgr) override {
        if (bgr.empty() || bgr.type() != CV_8UC3 || x11::connection_broken(_connection.get())) return;
        _window->handle_events();
        const cv::Mat pixels = bgr.isContinuous() ? bgr : bgr.clone();
        if (pixels.cols != _texture_w || pixels.rows != _texture_h) {
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, pixels.cols, pixels.rows, 0, GL_BGR,
                         GL_UNSIGNED_BYTE, pixels.data);
            _texture_w = pixels.cols;
            _texture_h = pixels.rows;
        } else {
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, pixels.cols, pixels.rows, GL_BGR,
                            GL_UNSIGNED_BYTE, pixels.data);
        }
        glViewport(0, 0, _window->width(), _window->height());
        glBegin(GL_QUADS);  // image rows run top to bottom, the quad's y upwards
        glTexCoord2f(0.f, 1.f); glVertex2f(-1.f, -1.f);
        glTexCoord2f(1.f, 1.f); glVertex2f(1.f, -1.f);
        glTexCoord2f(1.f, 0.f); glVertex2f(1.f, 1.f);
        glTexCoord2f(0.f, 0.f); glVertex2f(-1.f, 1.f);
        glEnd();
        glFinish();  // drawn now: showing it is the swap alone
        _prepared = true;
    }

    void show_prepared() override {
        Display* display = _connection.get();
        if (!_prepared || x11::connection_broken(display)) return;
        _prepared = false;
        const double start = steady_seconds();
        glXSwapBuffers(display, _window->id());
        ++_swaps;
        int64_t ust = 0, msc = 0, sbc = 0;
        if (_wait_for_sbc != nullptr && _wait_for_sbc(display, _window->id(), _swaps, &ust, &msc, &sbc) && ust > 0) {
            // UST counts microseconds of the monotonic clock, the steady clock's base.
            _last_present = double(ust) * 1e-6;
            _from_display = true;
        } else {
            glFinish();             // the swap has been carried out when this returns
            XSync(display, False);  // and the server has drawn it
            _last_present = steady_seconds();
            _from_display = false;
        }
        _shows.record(start, _last_present);
    }

    RefreshTiming refresh_timing() const override {
        RefreshTiming timing = _shows.timing(_refresh);
        timing.swap_waits = _swap_waits;
        // The display's last refresh, asked again now and then (a round trip to the server):
        // the refreshes keep their period in between.
        const double now = steady_seconds();
        if (_get_sync_values != nullptr && now - _phase_asked_at >= PHASE_REFRESH_SECONDS &&
            !x11::connection_broken(_connection.get())) {
            _phase_asked_at = now;
            int64_t ust = 0, msc = 0, sbc = 0;
            if (_get_sync_values(_connection.get(), _window->id(), &ust, &msc, &sbc) && ust > 0)
                _display_phase = double(ust) * 1e-6;
        }
        if (_display_phase > 0.0) timing.phase = _display_phase;
        return timing;
    }

    std::string take_typed_text() override {
        if (x11::connection_broken(_connection.get())) return {};
        return _window->take_typed_text();
    }

    double last_present_time() const override { return _last_present; }
    bool present_time_from_display() const override { return _from_display; }
    double refresh_rate() const override { return _refresh; }
    NativeWindow window() const override { return _window->id(); }
    const char* path_name() const override { return "OpenGL"; }

private:
    x11::DisplayConnection _connection;
    std::optional<x11::PresenterWindow> _window;
    GLXContext _context = nullptr;
    GLuint _texture = 0;
    int _texture_w = 0;
    int _texture_h = 0;
    int64_t _swaps = 0;
    WaitForSbcOml _wait_for_sbc = nullptr;
    GetSyncValuesOml _get_sync_values = nullptr;
    static constexpr double PHASE_REFRESH_SECONDS = 0.5;
    mutable double _phase_asked_at = 0.0;
    mutable double _display_phase = 0.0;  // a refresh instant the display reported
    bool _swap_waits = false;
    bool _prepared = false;
    ShowTimes _shows;
    double _last_present = 0.0;
    bool _from_display = false;
    double _refresh = 0.0;
};

}  // namespace

std::unique_ptr<Presenter> open_gl_presenter(const std::string& title, const cv::Rect& area) {
    return std::make_unique<GlxPresenter>(title, area);
}

bool gl_renderer_is_software(Display* display) {
    int error_base = 0;
    int event_base = 0;
    if (!glXQueryExtension(display, &error_base, &event_base)) return true;  // no OpenGL at all
    const char* extensions = glXQueryExtensionsString(display, DefaultScreen(display));
    if (!has_extension(extensions, "GLX_MESA_query_renderer")) return false;  // a vendor's own driver
    const auto query = gl_function<QueryRendererInteger>("glXQueryRendererIntegerMESA");
    unsigned int accelerated = 1;
    if (query == nullptr || !query(display, DefaultScreen(display), 0, GLX_RENDERER_ACCELERATED_MESA, &accelerated))
        return false;
    return accelerated == 0;
}

}  // namespace qex
