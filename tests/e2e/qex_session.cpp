// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/e2e/qex_session.hpp"

#include <opencv2/imgproc.hpp>

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qex::test {

// Grabs the whole root window over an Xlib connection of its own, opened and closed on each call.
// The result is empty if the display cannot be opened, the grab fails or pixels are not 32 bits
// wide.
cv::Mat screenshot(const XvfbServer& server) {
    Display* display = XOpenDisplay(server.display().c_str());
    if (display == nullptr) return {};
    const int screen = DefaultScreen(display);
    const int w = DisplayWidth(display, screen);
    const int h = DisplayHeight(display, screen);
    XImage* image = XGetImage(display, RootWindow(display, screen), 0, 0, unsigned(w), unsigned(h),
                              AllPlanes, ZPixmap);
    cv::Mat bgr;
    if (image != nullptr && image->bits_per_pixel == 32) {
        // This header only borrows the XImage's memory, with its row stride; cvtColor copies the
        // pixels into bgr, which therefore outlives XDestroyImage.
        cv::Mat bgra(h, w, CV_8UC4, image->data, size_t(image->bytes_per_line));
        cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
    }
    if (image != nullptr) XDestroyImage(image);
    XCloseDisplay(display);
    return bgr;
}

std::string save_screenshot(const XvfbServer& server, const std::string& name) {
    const std::filesystem::path dir = QEX_E2E_SCREENSHOT_DIR;
    // An existing directory is no error, so repeated calls are fine; the same name gives the same
    // path.
    std::filesystem::create_directories(dir);
    const std::string path = (dir / (name + ".png")).string();
    save_root_screenshot(server, path);
    return path;
}

int count_near(const cv::Mat& region, cv::Vec3b bgr, int tolerance) {
    cv::Mat hits;
    // The bounds are computed as int and do not wrap: channel 0 with tolerance 10 gives -10 to 10,
    // both ends included.
    cv::inRange(region,
                cv::Scalar(bgr[0] - tolerance, bgr[1] - tolerance, bgr[2] - tolerance),
                cv::Scalar(bgr[0] + tolerance, bgr[1] + tolerance, bgr[2] + tolerance), hits);
    return cv::countNonZero(hits);
}

TraceSoFar trace_so_far(const std::string& path) {
    TraceSoFar so_far;
    // Makes a run of generated frames count once: real, gen, gen, real, real gives 3 real, 2
    // generated, 1 pair.
    bool generated_since_real = false;
    for (const TraceLine& line : read_trace(path)) {
        if (line.kind == "gen") {
            ++so_far.generated;
            generated_since_real = true;
        } else if (line.kind == "real" || line.kind == "raw") {
            ++so_far.real;
            so_far.pairs_with_generated += generated_since_real ? 1 : 0;
            generated_since_real = false;
        }
    }
    return so_far;
}

}  // namespace qex::test
