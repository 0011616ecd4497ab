// The presenter on X11 with OpenGL through GLX: a double-buffered true-colour window carrying
// the title, _NET_WM_PID and WM_CLASS, one texture re-filled with every frame and drawn as one
// quad over the window, swap interval 1 (GLX_EXT_swap_control or GLX_MESA_swap_control where
// offered), and the present time from glXWaitForSbcOML when GLX_OML_sync_control is offered.

#include "platform/presenter.hpp"

#include "platform/linux/screen_layout_x11.hpp"
#include "platform/linux/x11_support.hpp"

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace qex {

namespace {

using SwapIntervalExt = void (*)(Display*, GLXDrawable, int);
using SwapIntervalMesa = int (*)(unsigned int);
using WaitForSbcOml = Bool (*)(Display*, GLXDrawable, int64_t, int64_t*, int64_t*, int64_t*);

constexpr double MAP_WAIT_SECONDS = 5.0;

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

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

        const Window root = RootWindow(display, screen);
        _colormap = XCreateColormap(display, root, visual->visual, AllocNone);
        XSetWindowAttributes window_attributes{};
        window_attributes.colormap = _colormap;
        window_attributes.background_pixel = 0;
        window_attributes.border_pixel = 0;
        window_attributes.event_mask = KeyPressMask | StructureNotifyMask | ExposureMask;
        _width = std::max(1, area.width);
        _height = std::max(1, area.height);
        _window = XCreateWindow(display, root, area.x, area.y, unsigned(_width), unsigned(_height), 0,
                                visual->depth, InputOutput, visual->visual,
                                CWColormap | CWBackPixel | CWBorderPixel | CWEventMask, &window_attributes);
        name_window(title);
        XSizeHints hints{};
        hints.flags = USPosition | USSize;
        hints.x = area.x;
        hints.y = area.y;
        hints.width = _width;
        hints.height = _height;
        XSetWMNormalHints(display, _window, &hints);
        _context = glXCreateContext(display, visual, nullptr, True);
        XFree(visual);
        if (_context == nullptr) throw PresenterError("cannot create an OpenGL context");
        XMapWindow(display, _window);
        wait_until_mapped();
        glXMakeCurrent(display, _window, _context);

        const char* extensions = glXQueryExtensionsString(display, screen);
        if (has_extension(extensions, "GLX_EXT_swap_control")) {
            if (auto set = gl_function<SwapIntervalExt>("glXSwapIntervalEXT")) set(display, _window, 1);
        } else if (has_extension(extensions, "GLX_MESA_swap_control")) {
            if (auto set = gl_function<SwapIntervalMesa>("glXSwapIntervalMESA")) set(1);
        }
        if (has_extension(extensions, "GLX_OML_sync_control")) {
            _wait_for_sbc = gl_function<WaitForSbcOml>("glXWaitForSbcOML");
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
        if (_window != 0) XDestroyWindow(display, _window);
        if (_colormap != 0) XFreeColormap(display, _colormap);
        XSync(display, False);
    }

    void present(const cv::Mat& bgr) override {
        if (bgr.empty() || bgr.type() != CV_8UC3 || x11::connection_broken(_connection.get())) return;
        handle_events();
        Display* display = _connection.get();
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
        glViewport(0, 0, _width, _height);
        glBegin(GL_QUADS);  // image rows run top to bottom, the quad's y upwards
        glTexCoord2f(0.f, 1.f); glVertex2f(-1.f, -1.f);
        glTexCoord2f(1.f, 1.f); glVertex2f(1.f, -1.f);
        glTexCoord2f(1.f, 0.f); glVertex2f(1.f, 1.f);
        glTexCoord2f(0.f, 0.f); glVertex2f(-1.f, 1.f);
        glEnd();
        glXSwapBuffers(display, _window);
        ++_swaps;
        int64_t ust = 0, msc = 0, sbc = 0;
        if (_wait_for_sbc != nullptr && _wait_for_sbc(display, _window, _swaps, &ust, &msc, &sbc) && ust > 0) {
            // UST counts microseconds of the monotonic clock, the steady clock's base.
            _last_present = double(ust) * 1e-6;
            _from_display = true;
        } else {
            glFinish();  // the swap has been carried out when this returns
            _last_present = steady_seconds();
            _from_display = false;
        }
    }

    std::string take_typed_text() override {
        handle_events();
        std::string text;
        text.swap(_typed);
        return text;
    }

    double last_present_time() const override { return _last_present; }
    bool present_time_from_display() const override { return _from_display; }
    double refresh_rate() const override { return _refresh; }
    NativeWindow window() const override { return _window; }

private:
    void name_window(const std::string& title) {
        Display* display = _connection.get();
        XStoreName(display, _window, title.c_str());
        XChangeProperty(display, _window, x11::atom(display, "_NET_WM_NAME"), x11::atom(display, "UTF8_STRING"),
                        8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.c_str()),
                        int(title.size()));
        const unsigned long pid = static_cast<unsigned long>(getpid());
        XChangeProperty(display, _window, x11::atom(display, "_NET_WM_PID"), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        XClassHint class_hint{};
        std::string name = "qex";
        std::string klass = "Qex";
        class_hint.res_name = name.data();
        class_hint.res_class = klass.data();
        XSetClassHint(display, _window, &class_hint);
        Atom delete_window = x11::atom(display, "WM_DELETE_WINDOW");
        XSetWMProtocols(display, _window, &delete_window, 1);
    }

    void wait_until_mapped() {
        Display* display = _connection.get();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(MAP_WAIT_SECONDS);
        while (std::chrono::steady_clock::now() < deadline) {
            XEvent event;
            if (XCheckTypedWindowEvent(display, _window, MapNotify, &event)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    void handle_events() {
        Display* display = _connection.get();
        if (x11::connection_broken(display)) return;
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == KeyPress) {
                char buffer[16];
                KeySym symbol = 0;
                const int count = XLookupString(&event.xkey, buffer, sizeof(buffer), &symbol, nullptr);
                _typed.append(buffer, size_t(std::max(count, 0)));
            } else if (event.type == ConfigureNotify && event.xconfigure.window == _window) {
                _width = std::max(1, event.xconfigure.width);
                _height = std::max(1, event.xconfigure.height);
            }
        }
    }

    x11::DisplayConnection _connection;
    Colormap _colormap = 0;
    Window _window = 0;
    GLXContext _context = nullptr;
    GLuint _texture = 0;
    int _width = 0;
    int _height = 0;
    int _texture_w = 0;
    int _texture_h = 0;
    int64_t _swaps = 0;
    WaitForSbcOml _wait_for_sbc = nullptr;
    double _last_present = 0.0;
    bool _from_display = false;
    double _refresh = 0.0;
    std::string _typed;
};

}  // namespace

std::unique_ptr<Presenter> Presenter::open(const std::string& title, const cv::Rect& area) {
    return std::make_unique<GlxPresenter>(title, area);
}

}  // namespace qex
