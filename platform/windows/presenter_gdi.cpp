// SPDX-License-Identifier: GPL-3.0-or-later
// The presenter on Windows: a window of its own thread (which runs its message loop and collects
// typed keys), drawn with SetDIBitsToDevice from 32-bit rows prepared beforehand. GDI has no
// vertical-blank signal: a frame counts as shown once GdiFlush returned, and the refresh grid is
// that of the monitor's current mode. When it closes, one line says what drawing a frame cost
// (the median from the start of SetDIBitsToDevice to the end of GdiFlush).

#include "platform/presenter.hpp"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "platform/show_times.hpp"
#include "platform/thread_name.hpp"
#include "platform/windows/win32_text.hpp"

namespace qex {

namespace {

constexpr wchar_t WINDOW_CLASS[] = L"CorvantaPresenter";

std::mutex g_typed_lock;

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* typed = reinterpret_cast<std::string*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
        case WM_CHAR:
            if (typed != nullptr && wparam < 128) {
                std::lock_guard lock(g_typed_lock);
                *typed += char(wparam);
            }
            return 0;
        case WM_ERASEBKGND: return 1;  // every frame covers the whole window
        case WM_PAINT: {
            PAINTSTRUCT paint;
            BeginPaint(window, &paint);
            EndPaint(window, &paint);
            return 0;
        }
        case WM_CLOSE:
            // Closing the window asks the run to end, as typing q does.
            if (typed != nullptr) {
                std::lock_guard lock(g_typed_lock);
                *typed += 'q';
            }
            return 0;
        default: return DefWindowProcW(window, message, wparam, lparam);
    }
}

bool register_class() {
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = window_procedure;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        wc.lpszClassName = WINDOW_CLASS;
        return RegisterClassExW(&wc) != 0;
    }();
    return registered;
}

class GdiPresenter final : public Presenter {
public:
    GdiPresenter(const std::string& title, const cv::Rect& area) : _area(area) {
        win32::make_process_dpi_aware();
        if (!register_class()) throw PresenterError("cannot register the window class: " + win32::error_text(GetLastError()));
        std::promise<std::string> made;
        auto result = made.get_future();
        _thread = std::thread([this, title, &made] { run(title, made); });
        const std::string error = result.get();
        if (!error.empty()) {
            _thread.join();
            throw PresenterError(error);
        }
        _dc = GetDC(_window);
        _refresh_hz = monitor_refresh();
    }

    ~GdiPresenter() override {
        if (!_costs.empty()) {
            std::nth_element(_costs.begin(), _costs.begin() + long(_costs.size() / 2), _costs.end());
            std::printf("  [Presenter] GDI: %zu frames of %dx%d drawn, %.2f ms each (median)\n", _costs.size(),
                        _drawn.width, _drawn.height, _costs[_costs.size() / 2] * 1e3);
            std::fflush(stdout);
        }
        if (_dc != nullptr) ReleaseDC(_window, _dc);
        PostMessageW(_window, WM_APP, 0, 0);  // ends the window's loop
        if (_thread.joinable()) _thread.join();
    }

    void prepare(const cv::Mat& bgr) override {
        if (bgr.channels() == 3) cv::cvtColor(bgr, _prepared, cv::COLOR_BGR2BGRA);
        else bgr.copyTo(_prepared);
    }

    void show_prepared() override {
        if (_prepared.empty()) return;
        const double start = steady_seconds();
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(info.bmiHeader);
        info.bmiHeader.biWidth = _prepared.cols;
        info.bmiHeader.biHeight = -_prepared.rows;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        SetDIBitsToDevice(_dc, 0, 0, DWORD(_prepared.cols), DWORD(_prepared.rows), 0, 0, 0, UINT(_prepared.rows),
                          _prepared.data, &info, DIB_RGB_COLORS);
        GdiFlush();
        _last_present = steady_seconds();
        _times.record(start, _last_present);
        if (_costs.size() < 100000) _costs.push_back(_last_present - start);
        _drawn = _prepared.size();
    }

    std::string take_typed_text() override {
        std::lock_guard lock(g_typed_lock);
        return std::exchange(_typed, {});
    }

    double last_present_time() const override { return _last_present; }
    bool present_time_from_display() const override { return false; }
    double refresh_rate() const override { return _refresh_hz; }
    RefreshTiming refresh_timing() const override { return _times.timing(_refresh_hz); }
    NativeWindow window() const override { return win32::from_hwnd(_window); }
    const char* path_name() const override { return "GDI"; }

private:
    void run(const std::string& title, std::promise<std::string>& made) {
        set_current_thread_name("Presenter");
        // A window whose client area is `area`: the frame around it lies outside.
        RECT rect{_area.x, _area.y, _area.x + _area.width, _area.y + _area.height};
        const DWORD style = WS_OVERLAPPEDWINDOW;
        AdjustWindowRectEx(&rect, style, FALSE, 0);
        _window = CreateWindowExW(0, WINDOW_CLASS, win32::widen(title).c_str(), style, rect.left, rect.top,
                                  rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
        if (_window == nullptr) {
            made.set_value("cannot create the window: " + win32::error_text(GetLastError()));
            return;
        }
        SetWindowLongPtrW(_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&_typed));
        ShowWindow(_window, SW_SHOWNOACTIVATE);
        UpdateWindow(_window);
        made.set_value({});
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            if (message.message == WM_APP && message.hwnd == _window) break;
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        SetWindowLongPtrW(_window, GWLP_USERDATA, 0);
        DestroyWindow(_window);
    }

    double monitor_refresh() const {
        MONITORINFOEXW info{};
        info.cbSize = sizeof(info);
        if (!GetMonitorInfoW(MonitorFromWindow(_window, MONITOR_DEFAULTTONEAREST), &info)) return 0.0;
        DEVMODEW mode{};
        mode.dmSize = sizeof(mode);
        if (!EnumDisplaySettingsW(info.szDevice, ENUM_CURRENT_SETTINGS, &mode) || mode.dmDisplayFrequency <= 1)
            return 0.0;
        return double(mode.dmDisplayFrequency);
    }

    cv::Rect _area;
    HWND _window = nullptr;
    HDC _dc = nullptr;
    std::thread _thread;
    std::string _typed;
    cv::Mat _prepared;
    double _last_present = 0.0;
    double _refresh_hz = 0.0;
    ShowTimes _times;
    std::vector<double> _costs;  // seconds per frame drawn
    cv::Size _drawn;
};

}  // namespace

std::unique_ptr<Presenter> Presenter::open(const std::string& title, const cv::Rect& area, PresentPath path) {
    if (path == PresentPath::opengl) throw PresenterError("the OpenGL presenter is not part of the Windows build");
    return std::make_unique<GdiPresenter>(title, area);
}

}  // namespace qex
