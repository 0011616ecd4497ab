#include "pipeline/overlay_window.hpp"

#include <algorithm>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/window_style.hpp"

namespace qex {

namespace {

// Scaled to the window's size, stretched rather than letter-boxed, and without the toolbar and
// status bar that OpenCV's Qt window adds by default.
constexpr int WINDOW_FLAGS = cv::WINDOW_NORMAL | cv::WINDOW_FREERATIO | cv::WINDOW_GUI_NORMAL;
constexpr int KEY_Q = 113;

}  // namespace

cv::Size OverlayWindow::display_size(int width, int height) {
    if (height > MAX_DISPLAY_ROWS) {
        const double scale = double(MAX_DISPLAY_ROWS) / double(height);
        return {int(double(width) * scale), MAX_DISPLAY_ROWS};
    }
    return {width, height};
}

OverlayWindow::OverlayWindow(int width, int height, bool overlay_mode, std::ostream& out)
    : _width(width), _height(height), _overlay_mode(overlay_mode) {
    const cv::Size display = display_size(width, height);
    _display_w = display.width;
    _display_h = display.height;
    if (_overlay_mode) create_overlay(out);
    else create_window();
}

OverlayWindow::~OverlayWindow() { destroy(); }

void OverlayWindow::create_overlay(std::ostream& out) {
    cv::namedWindow(_win_name, WINDOW_FLAGS);
    _open = true;
    cv::setWindowProperty(_win_name, cv::WND_PROP_FULLSCREEN, cv::WINDOW_FULLSCREEN);
    cv::waitKey(1);  // lets the toolkit create and show the native window

    WindowStyler styler;
    _hwnd = styler.find_by_title(_win_name, FIND_WAIT_SECONDS);
    if (_hwnd == 0) {
        out << "  [Overlay] WARNING: no window handle" << std::endl;
        return;
    }
    // Left out of capture first, so that capture sees as little of it as possible.
    const bool excluded = styler.exclude_from_capture(_hwnd);
    // The toolkit's full-screen request needs a window manager to take effect.
    const bool covers = styler.cover_screen(_hwnd);
    const bool click_through = styler.set_click_through(_hwnd);
    const bool topmost = styler.set_topmost(_hwnd);
    const bool opaque = styler.set_opaque(_hwnd);
    out << "  [Overlay] Fullscreen click-through (" << _width << "x" << _height << ")" << std::endl;
    const std::pair<bool, const char*> results[] = {{excluded, "left out of screen capture"},
                                                    {covers, "full screen"},
                                                    {click_through, "click-through"},
                                                    {topmost, "topmost"},
                                                    {opaque, "opaque"}};
    for (const auto& [done, what] : results)
        if (!done) out << "  [Overlay] WARNING: the window could not be made " << what << std::endl;
}

void OverlayWindow::create_window() {
    cv::namedWindow(_win_name, WINDOW_FLAGS);
    _open = true;
    cv::resizeWindow(_win_name, std::min(_width, MAX_WINDOW_W), std::min(_height, MAX_WINDOW_H));
    // Capture never sees our own output, in a normal window either: where the window covers
    // the game, capture would otherwise feed our frames back to us. Nothing else changes.
    cv::waitKey(1);
    WindowStyler styler;
    if (NativeWindow window = styler.find_by_title(_win_name, FIND_WAIT_SECONDS); window != 0)
        styler.exclude_from_capture(window);
}

bool OverlayWindow::blit(const cv::Mat& bgr) {
    if (_display_h > 0 && bgr.rows != _display_h) {
        cv::Mat scaled;
        cv::resize(bgr, scaled, cv::Size(_display_w, _display_h), 0, 0, cv::INTER_NEAREST);
        cv::imshow(_win_name, scaled);
    } else {
        cv::imshow(_win_name, bgr);
    }
    const int key = cv::waitKey(1) & 0xFF;
    return key != KEY_Q;
}

void OverlayWindow::destroy() {
    if (!_open) return;
    _open = false;
    cv::destroyAllWindows();
    cv::waitKey(1);  // lets the toolkit take the window off the screen
}

}  // namespace qex
