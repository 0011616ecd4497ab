// SPDX-License-Identifier: GPL-3.0-or-later
// A stand-in game for the Windows build's tests: a window whose client area shows a moving
// gradient and, along the bottom, its frame number in the frame code of tests/fixtures (so a
// picture of it says which frame it is), drawn with GDI at a fixed rate.
//   test_window TITLE FPS SECONDS X Y WIDTH HEIGHT
// Prints "ready" once the window is on screen and, when it ends, "frames N" and "clicks N" (the
// left-button presses that reached it: through a click-through overlay, for one).

#include <windows.h>

#include <timeapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/fixtures/frame_code.hpp"

namespace {

unsigned g_clicks = 0;

LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_CLOSE) {
        PostQuitMessage(0);
        return 0;
    }
    if (message == WM_ERASEBKGND) return 1;
    if (message == WM_LBUTTONDOWN) {
        ++g_clicks;
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// The picture of frame `n`, blue-green-red-x rows.
void paint(std::vector<unsigned char>& pixels, int width, int height, unsigned n) {
    for (int y = 0; y < height; ++y) {
        unsigned char* row = &pixels[size_t(y) * size_t(width) * 4];
        for (int x = 0; x < width; ++x) {
            row[4 * x + 0] = (unsigned char)((x + 4 * n) & 255);
            row[4 * x + 1] = (unsigned char)(96 + ((y * 64) / height));
            row[4 * x + 2] = (unsigned char)((x + y + 2 * n) & 255);
            row[4 * x + 3] = 0;
        }
    }
    const qex::test::FrameCodeLayout layout = qex::test::frame_code_layout(width, height);
    for (int y = layout.strip_y; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) pixels[(size_t(y) * size_t(width) + size_t(x)) * 4 + size_t(c)] = 128;
    for (int bit = 0; bit < qex::test::FRAME_BITS; ++bit) {
        const bool one = (n >> (qex::test::FRAME_BITS - 1 - bit)) & 1u;
        for (int y = layout.y0; y < layout.y0 + layout.block && y < height; ++y)
            for (int x = layout.x0 + bit * layout.block; x < layout.x0 + (bit + 1) * layout.block && x < width; ++x)
                for (int c = 0; c < 3; ++c)
                    pixels[(size_t(y) * size_t(width) + size_t(x)) * 4 + size_t(c)] = one ? 255 : 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: test_window TITLE FPS SECONDS X Y WIDTH HEIGHT\n");
        return 2;
    }
    const std::string title = argv[1];
    const double fps = std::atof(argv[2]);
    const double seconds = std::atof(argv[3]);
    const int x = std::atoi(argv[4]), y = std::atoi(argv[5]), width = std::atoi(argv[6]), height = std::atoi(argv[7]);
    timeBeginPeriod(1);
    WNDCLASSW wc{};
    wc.lpfnWndProc = procedure;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"CorvantaTestWindow";
    RegisterClassW(&wc);
    RECT rect{x, y, x + width, y + height};
    AdjustWindowRect(&rect, WS_OVERLAPPEDWINDOW, FALSE);
    std::wstring wide(title.begin(), title.end());
    HWND window = CreateWindowW(wc.lpszClassName, wide.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, rect.left, rect.top,
                                rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr, wc.hInstance, nullptr);
    if (window == nullptr) return 1;
    // Where the client area landed (a window manager may move the frame).
    std::vector<unsigned char> pixels(size_t(width) * size_t(height) * 4);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    HDC dc = GetDC(window);
    LARGE_INTEGER frequency, start, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    std::printf("ready\n");
    std::fflush(stdout);
    unsigned frame = 0;
    for (;;) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) goto done;
            DispatchMessageW(&message);
        }
        QueryPerformanceCounter(&now);
        const double t = double(now.QuadPart - start.QuadPart) / double(frequency.QuadPart);
        if (t >= seconds) break;
        const unsigned due = unsigned(t * fps);
        if (due >= frame) {
            frame = due + 1;
            paint(pixels, width, height, due);
            SetDIBitsToDevice(dc, 0, 0, DWORD(width), DWORD(height), 0, 0, 0, UINT(height), pixels.data(), &info,
                              DIB_RGB_COLORS);
            GdiFlush();
        }
        Sleep(1);
    }
done:
    ReleaseDC(window, dc);
    std::printf("frames %u\nclicks %u\n", frame, g_clicks);
    return 0;
}
