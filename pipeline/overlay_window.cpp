// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/overlay_window.hpp"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "core/text_format.hpp"
#include "platform/window_style.hpp"

namespace qex {

cv::Size OverlayWindow::display_size(int width, int height, int max_rows) {
    if (max_rows > 0 && height > max_rows) {
        const double scale = double(max_rows) / double(height);
        return {int(double(width) * scale), max_rows};
    }
    return {width, height};
}

OverlayWindow::OverlayWindow(int width, int height, bool overlay_mode, std::ostream& out, const MonitorInfo& place,
                             PresentPath path, PresenterOpener open_presenter, int max_rows)
    : _width(width),
      _height(height),
      _overlay_mode(overlay_mode),
      _place(place),
      _path(path),
      _open_presenter(open_presenter) {
    if (_place.area.empty()) {
        _place.area = cv::Rect(0, 0, width, height);
        if (_place.name.empty()) _place.name = "screen";
    }
    const cv::Size display = display_size(width, height, max_rows);
    _display_w = display.width;
    _display_h = display.height;
    if (_overlay_mode) create_overlay(out);
    else create_window();
}

OverlayWindow::OverlayWindow(int width, int height, std::unique_ptr<Presenter> presenter)
    : _width(width),
      _height(height),
      _overlay_mode(false),
      _place{"screen", cv::Rect(0, 0, width, height), 0.0},
      _path(PresentPath::automatic),
      _open_presenter(nullptr),
      _presenter(std::move(presenter)) {
    const cv::Size display = display_size(width, height);
    _display_w = display.width;
    _display_h = display.height;
}

OverlayWindow::~OverlayWindow() { destroy(); }

void OverlayWindow::create_overlay(std::ostream& out) {
    _presenter = _open_presenter(_win_name, _place.area, _path);
    _window = _presenter->window();
    if (_path == PresentPath::layer_shell) {
        // The compositor's overlay surface: above every window, no input, and never in the
        // captured X11 windows, by protocol; there is no window of ours to style.
        out << "  [Overlay] Layer-shell overlay, click-through (" << _width << "x" << _height << ")" << std::endl;
        print_place(out);
        return;
    }
    // The window is ours by its id: no search by title that could find a stranger's window.
    WindowStyler styler;
    // Left out of capture first, so that capture sees as little of it as possible.
    const bool excluded = styler.exclude_from_capture(_window);
    const bool covers = styler.cover_area(_window, _place.area);
    const bool click_through = styler.set_click_through(_window);
    const bool topmost = styler.set_topmost(_window);
    const bool opaque = styler.set_opaque(_window);
    out << "  [Overlay] Fullscreen click-through (" << _width << "x" << _height << ")" << std::endl;
    print_place(out);
    const std::pair<bool, const char*> results[] = {{excluded, "left out of screen capture"},
                                                    {covers, "full screen"},
                                                    {click_through, "click-through"},
                                                    {topmost, "topmost"},
                                                    {opaque, "opaque"}};
    for (const auto& [done, what] : results)
        if (!done) out << "  [Overlay] WARNING: the window could not be made " << what << std::endl;
}

void OverlayWindow::print_place(std::ostream& out) const {
    const double hz = refresh_rate();
    out << "  [Overlay] Covers " << _place.name << " " << _place.area.width << "x" << _place.area.height << "+"
        << _place.area.x << "+" << _place.area.y << ", refresh "
        << (hz > 0.0 ? strprintf("%.2f Hz", hz) : std::string("unknown")) << std::endl;
}

void OverlayWindow::create_window() {
    // An ordinary window is never a layer-shell surface: it takes the automatic choice.
    const PresentPath path = _path == PresentPath::layer_shell ? PresentPath::automatic : _path;
    _presenter = _open_presenter(_win_name, cv::Rect(0, 0, std::min(_width, MAX_WINDOW_W),
                                                     std::min(_height, MAX_WINDOW_H)), path);
    // Capture never sees our own output, in a normal window either: where the window covers
    // the game, capture would otherwise feed our frames back to us. Nothing else changes.
    WindowStyler styler;
    styler.exclude_from_capture(_presenter->window());
}

bool OverlayWindow::blit(const cv::Mat& bgr) {
    stage(bgr);
    return show_staged();
}

void OverlayWindow::stage(const cv::Mat& bgr) {
    if (!_presenter) return;
    if (_display_h > 0 && bgr.rows != _display_h) {
        cv::Mat scaled;
        cv::resize(bgr, scaled, cv::Size(_display_w, _display_h), 0, 0, cv::INTER_NEAREST);
        _presenter->prepare(scaled);
    } else {
        _presenter->prepare(bgr);
    }
}

bool OverlayWindow::show_staged() {
    if (!_presenter) return true;
    _presenter->show_prepared();
    // Only lower-case q ends the run: Shift+Q, Escape and every other key do not.
    return _presenter->take_typed_text().find('q') == std::string::npos;
}

RefreshTiming OverlayWindow::refresh_timing() const { return _presenter ? _presenter->refresh_timing() : RefreshTiming{}; }

double OverlayWindow::last_present_time() const { return _presenter ? _presenter->last_present_time() : 0.0; }

std::string OverlayWindow::present_path() const { return _presenter ? _presenter->path_name() : ""; }

double OverlayWindow::refresh_rate() const {
    if (_place.refresh_hz > 0.0) return _place.refresh_hz;
    return _presenter ? _presenter->refresh_rate() : 0.0;
}

void OverlayWindow::destroy() { _presenter.reset(); }

bool OverlayWindow::service() {
    // Only lower-case q ends the run, as in blit.
    return !_presenter || _presenter->take_typed_text().find('q') == std::string::npos;
}

}  // namespace qex
