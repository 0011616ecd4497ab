// SPDX-License-Identifier: GPL-3.0-or-later
// Desktop and window capture on Windows.
//
// The desktop comes through DXGI output duplication (IDXGIOutputDuplication) of the primary
// monitor's output: frames arrive only when the desktop changed, as 32-bit blue-green-red-alpha
// textures copied through a staging texture. Where duplication is refused (no Direct3D 11 device,
// a remote session, Wine, or too many duplications already), the GDI fallback copies the
// virtual screen with BitBlt at the requested rate. One line on standard output says which.
// A single window is captured by BitBlt of its client area from the screen.
//
// Our windows that Windows would not leave out of capture (see capture_exclusion_windows.hpp)
// must never be captured: while one of them lies over the captured area, capture fails with a
// reason instead of feeding our own output back to us.
//
// When capture stops, one line says what a picture cost (the median time to take and convert it).

#include "platform/desktop_capture.hpp"

#include <windows.h>

#include <d3d11.h>
#include <dxgi1_2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "platform/capture_handoff.hpp"
#include "platform/stage_thread.hpp"
#include "platform/windows/capture_exclusion_windows.hpp"
#include "platform/windows/win32_text.hpp"

namespace qex {

namespace {

using Clock = std::chrono::steady_clock;

template <class T>
struct ComRelease {
    void operator()(T* p) const {
        if (p != nullptr) p->Release();
    }
};
template <class T>
using ComPtr = std::unique_ptr<T, ComRelease<T>>;

std::string hresult_text(HRESULT hr) { return win32::error_text(DWORD(hr)); }

// What makes one picture: each grabber fills `frame` (CV_8UC3, its size) and says whether a
// new picture came, throws CaptureError on a failure and CaptureEnded when its source is gone.
class Grabber {
public:
    virtual ~Grabber() = default;
    // Waits at most `wait_ms` for a new picture where the source can tell; false when none.
    virtual bool grab(cv::Mat& frame, int wait_ms) = 0;
    virtual cv::Rect area() const = 0;  // in screen coordinates
    virtual bool reports_changes() const = 0;
    virtual const char* name() const = 0;
};

// BitBlt from the screen's device context into a top-down 32-bit DIB section. CAPTUREBLT is not
// given: on Windows 8 and later layered windows (our overlay is one) then stay out of the copy.
class GdiGrabber : public Grabber {
public:
    explicit GdiGrabber(HWND window) : _window(window) {
        _screen = GetDC(nullptr);
        if (_screen == nullptr) throw CaptureError("the screen cannot be read: " + win32::error_text(GetLastError()));
        _memory = CreateCompatibleDC(_screen);
        if (_memory == nullptr) throw CaptureError("no memory device context: " + win32::error_text(GetLastError()));
        _area = current_area();
        if (_area.empty()) throw CaptureError(window ? "the window has no visible area" : "the screen has no size");
    }

    ~GdiGrabber() override {
        if (_bitmap != nullptr) DeleteObject(_bitmap);
        if (_memory != nullptr) DeleteDC(_memory);
        if (_screen != nullptr) ReleaseDC(nullptr, _screen);
    }

    bool grab(cv::Mat& frame, int) override {
        if (_window != nullptr && !IsWindow(_window)) throw CaptureEnded("the captured window was closed");
        const cv::Rect area = current_area();
        if (area.empty()) return false;  // a minimised window: nothing to show now
        _area = area;
        if (_size != area.size()) make_bitmap(area.size());
        if (!BitBlt(_memory, 0, 0, area.width, area.height, _screen, area.x, area.y, SRCCOPY))
            throw CaptureError("BitBlt of the screen failed: " + win32::error_text(GetLastError()));
        GdiFlush();
        const cv::Mat pixels(area.height, area.width, CV_8UC4, _bits);
        frame.create(area.height, area.width, CV_8UC3);
        cv::cvtColor(pixels, frame, cv::COLOR_BGRA2BGR);
        return true;
    }

    cv::Rect area() const override { return _area; }
    bool reports_changes() const override { return false; }
    const char* name() const override { return "GDI BitBlt"; }

private:
    cv::Rect current_area() const {
        if (_window == nullptr)
            return {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                    GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
        RECT client{};
        POINT origin{0, 0};
        if (IsIconic(_window) || !GetClientRect(_window, &client) || !ClientToScreen(_window, &origin)) return {};
        return {origin.x, origin.y, client.right - client.left, client.bottom - client.top};
    }

    void make_bitmap(cv::Size size) {
        if (_bitmap != nullptr) DeleteObject(_bitmap);
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(info.bmiHeader);
        info.bmiHeader.biWidth = size.width;
        info.bmiHeader.biHeight = -size.height;  // top-down rows
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        _bitmap = CreateDIBSection(_memory, &info, DIB_RGB_COLORS, &_bits, nullptr, 0);
        if (_bitmap == nullptr) throw CaptureError("no capture bitmap: " + win32::error_text(GetLastError()));
        SelectObject(_memory, _bitmap);
        _size = size;
    }

    HWND _window;
    HDC _screen = nullptr;
    HDC _memory = nullptr;
    HBITMAP _bitmap = nullptr;
    void* _bits = nullptr;
    cv::Size _size;
    cv::Rect _area;
};

// Output duplication of the primary monitor's output of the default adapter.
class DuplicationGrabber : public Grabber {
public:
    DuplicationGrabber() {
        ID3D11Device* device = nullptr;
        ID3D11DeviceContext* context = nullptr;
        HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                       &device, nullptr, &context);
        if (FAILED(hr)) throw CaptureError("no Direct3D 11 device: " + hresult_text(hr));
        _device.reset(device);
        _context.reset(context);
        IDXGIDevice* dxgi_device = nullptr;
        hr = _device->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(&dxgi_device));
        if (FAILED(hr)) throw CaptureError("no DXGI device: " + hresult_text(hr));
        ComPtr<IDXGIDevice> dxgi(dxgi_device);
        IDXGIAdapter* adapter = nullptr;
        hr = dxgi->GetAdapter(&adapter);
        if (FAILED(hr)) throw CaptureError("no DXGI adapter: " + hresult_text(hr));
        ComPtr<IDXGIAdapter> adapter_ref(adapter);
        IDXGIOutput* output = nullptr;
        hr = adapter->EnumOutputs(0, &output);
        if (FAILED(hr)) throw CaptureError("the adapter has no output: " + hresult_text(hr));
        ComPtr<IDXGIOutput> output_ref(output);
        IDXGIOutput1* output1 = nullptr;
        hr = output->QueryInterface(__uuidof(IDXGIOutput1), reinterpret_cast<void**>(&output1));
        if (FAILED(hr)) throw CaptureError("no IDXGIOutput1: " + hresult_text(hr));
        ComPtr<IDXGIOutput1> output1_ref(output1);
        DXGI_OUTPUT_DESC description{};
        output1->GetDesc(&description);
        _area = cv::Rect(description.DesktopCoordinates.left, description.DesktopCoordinates.top,
                         description.DesktopCoordinates.right - description.DesktopCoordinates.left,
                         description.DesktopCoordinates.bottom - description.DesktopCoordinates.top);
        IDXGIOutputDuplication* duplication = nullptr;
        hr = output1->DuplicateOutput(_device.get(), &duplication);
        if (FAILED(hr)) throw CaptureError("output duplication refused: " + hresult_text(hr));
        _duplication.reset(duplication);
    }

    bool grab(cv::Mat& frame, int wait_ms) override {
        DXGI_OUTDUPL_FRAME_INFO info{};
        IDXGIResource* resource = nullptr;
        HRESULT hr = _duplication->AcquireNextFrame(UINT(wait_ms), &info, &resource);
        if (hr == DXGI_ERROR_WAIT_TIMEOUT) return false;
        if (hr == DXGI_ERROR_ACCESS_LOST)
            throw CaptureError("output duplication was lost (a mode change or the secure desktop)");
        if (FAILED(hr)) throw CaptureError("AcquireNextFrame failed: " + hresult_text(hr));
        ComPtr<IDXGIResource> resource_ref(resource);
        bool fresh = false;
        // A frame with only a pointer move carries no new desktop picture.
        if (info.LastPresentTime.QuadPart != 0) fresh = copy(resource, frame);
        _duplication->ReleaseFrame();
        return fresh;
    }

    cv::Rect area() const override { return _area; }
    bool reports_changes() const override { return true; }
    const char* name() const override { return "DXGI output duplication"; }

private:
    bool copy(IDXGIResource* resource, cv::Mat& frame) {
        ID3D11Texture2D* texture = nullptr;
        if (FAILED(resource->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&texture))))
            return false;
        ComPtr<ID3D11Texture2D> texture_ref(texture);
        D3D11_TEXTURE2D_DESC description{};
        texture->GetDesc(&description);
        if (!_staging || _staging_size != cv::Size(int(description.Width), int(description.Height))) {
            description.Usage = D3D11_USAGE_STAGING;
            description.BindFlags = 0;
            description.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
            description.MiscFlags = 0;
            ID3D11Texture2D* staging = nullptr;
            const HRESULT hr = _device->CreateTexture2D(&description, nullptr, &staging);
            if (FAILED(hr)) throw CaptureError("no staging texture: " + hresult_text(hr));
            _staging.reset(staging);
            _staging_size = cv::Size(int(description.Width), int(description.Height));
        }
        _context->CopyResource(_staging.get(), texture);
        D3D11_MAPPED_SUBRESOURCE mapped{};
        const HRESULT hr = _context->Map(_staging.get(), 0, D3D11_MAP_READ, 0, &mapped);
        if (FAILED(hr)) throw CaptureError("the staging texture cannot be read: " + hresult_text(hr));
        const cv::Mat pixels(_staging_size.height, _staging_size.width, CV_8UC4, mapped.pData, mapped.RowPitch);
        frame.create(_staging_size, CV_8UC3);
        cv::cvtColor(pixels, frame, cv::COLOR_BGRA2BGR);
        _context->Unmap(_staging.get(), 0);
        return true;
    }

    ComPtr<ID3D11Device> _device;
    ComPtr<ID3D11DeviceContext> _context;
    ComPtr<IDXGIOutputDuplication> _duplication;
    ComPtr<ID3D11Texture2D> _staging;
    cv::Size _staging_size;
    cv::Rect _area;
};

// Why a picture of `area` cannot be used: one of our unexcluded windows lies over it.
std::string own_window_in(const cv::Rect& area) {
    for (HWND window : win32::visible_unexcluded_windows()) {
        RECT rect{};
        if (!GetWindowRect(window, &rect)) continue;
        const cv::Rect bounds(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
        if ((bounds & area).empty()) continue;
        wchar_t title[256];
        const int n = GetWindowTextW(window, title, int(std::size(title)));
        return "our own window \"" + win32::narrow(std::wstring(title, size_t(n > 0 ? n : 0))) +
               "\" lies over the captured area and this system does not leave it out of screen capture "
               "(SetWindowDisplayAffinity refused): capture would show our own frames";
    }
    return {};
}

// The frame hand-off between the capture thread and its users, shared by both.
struct CaptureState : CaptureHandoff {
    std::unique_ptr<Grabber> grabber;
    Clock::duration period{};
    std::atomic<int> width{0};
    std::atomic<int> height{0};
    std::vector<double> costs;  // seconds per picture taken, for the line at the end

    // The capture's cost as one line: pictures taken and the median time each took.
    std::string cost_line() {
        std::lock_guard lock(mutex);
        if (costs.empty()) return {};
        std::vector<double> sorted = costs;
        std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
        char line[160];
        std::snprintf(line, sizeof line, "  [Capture] %s: %zu pictures of %dx%d, %.2f ms each (median)",
                      grabber->name(), costs.size(), width.load(), height.load(), sorted[sorted.size() / 2] * 1e3);
        return line;
    }

    void run(const std::atomic<bool>& stop) {
        auto next = Clock::now();
        while (!stop) {
            try {
                if (!grabber->reports_changes()) {
                    std::this_thread::sleep_until(next);
                    next = std::max(next + period, Clock::now());
                }
                auto frame = std::make_shared<cv::Mat>();
                const auto grab_start = Clock::now();
                const bool got = grabber->grab(*frame, 20);
                const double cost = std::chrono::duration<double>(Clock::now() - grab_start).count();
                width = grabber->area().width;
                height = grabber->area().height;
                if (!got) continue;
                const std::string own = own_window_in(grabber->area());
                {
                    std::lock_guard lock(mutex);
                    if (!own.empty()) {
                        error = own;
                        news.notify_all();
                        break;
                    }
                    latest = std::move(frame);
                    fresh = true;
                    // A wait for the desktop to change is not the picture's cost.
                    if (!grabber->reports_changes() && costs.size() < 100000) costs.push_back(cost);
                    news.notify_all();
                }
                if (grabber->reports_changes()) {
                    // At most the requested rate, also when the desktop changes faster.
                    next = std::max(next + period, Clock::now());
                    std::this_thread::sleep_until(next);
                }
            } catch (const CaptureEnded& e) {
                std::lock_guard lock(mutex);
                ended = e.what();
                news.notify_all();
                break;
            } catch (const std::exception& e) {
                std::lock_guard lock(mutex);
                error = e.what();
                news.notify_all();
                break;
            }
        }
        mark_finished();
    }
};

class Win32Capture final : public DesktopCapture {
public:
    Win32Capture(std::unique_ptr<Grabber> grabber, HWND window) : _state(std::make_shared<CaptureState>()), _window(window) {
        _state->width = grabber->area().width;
        _state->height = grabber->area().height;
        _state->grabber = std::move(grabber);
    }

    ~Win32Capture() override { stop(); }

    void start(int target_fps) override {
        if (_thread.running() || _thread.finished()) throw CaptureError("capture already started");
        if (target_fps <= 0) throw CaptureError("the capture rate must be positive");
        _state->period =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / target_fps));
        _thread.start([state = _state](const std::atomic<bool>& stop) { state->run(stop); });
    }

    std::shared_ptr<const cv::Mat> latest_frame() override { return _state->take(); }

    bool wait_for_frame(double seconds) override { return _state->wait(seconds); }

    void stop() override {
        const bool was_running = _thread.has_thread();
        // A thread that does not come back holds its own share of the state.
        _thread.stop(std::chrono::duration<double>(STOP_WAIT).count());
        _state->close();
        if (was_running) {
            const std::string line = _state->cost_line();
            if (!line.empty()) {
                std::printf("%s\n", line.c_str());
                std::fflush(stdout);
            }
        }
    }

    int width() const override { return _state->width; }
    int height() const override { return _state->height; }
    NativeWindow window() const override { return win32::from_hwnd(_window); }

private:
    std::shared_ptr<CaptureState> _state;
    HWND _window;
    StageThread _thread{"CaptureGrab"};
};

}  // namespace

std::shared_ptr<DesktopCapture> DesktopCapture::open() {
    std::unique_ptr<Grabber> grabber;
    try {
        grabber = std::make_unique<DuplicationGrabber>();
        std::printf("  [Capture] DXGI output duplication of the primary output\n");
    } catch (const CaptureError& e) {
        grabber = std::make_unique<GdiGrabber>(nullptr);
        std::printf("  [Capture] GDI BitBlt of the screen (%s)\n", e.what());
    }
    std::fflush(stdout);
    return std::make_shared<Win32Capture>(std::move(grabber), nullptr);
}

// The desktop portal's ScreenCast is a facility of Linux desktops.
std::shared_ptr<DesktopCapture> DesktopCapture::open_screencast(const std::filesystem::path&, bool) {
    throw CaptureError("screen casts through the desktop portal are a facility of Linux desktops");
}

std::shared_ptr<DesktopCapture> DesktopCapture::open_window(NativeWindow window) {
    HWND hwnd = win32::to_hwnd(window);
    if (window == 0 || !IsWindow(hwnd)) throw CaptureError("no such window: " + std::to_string(window));
    auto grabber = std::make_unique<GdiGrabber>(hwnd);
    std::printf("  [Capture] GDI BitBlt of the window's area on screen\n");
    std::fflush(stdout);
    return std::make_shared<Win32Capture>(std::move(grabber), hwnd);
}

}  // namespace qex
