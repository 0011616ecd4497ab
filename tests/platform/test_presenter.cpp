// SPDX-License-Identifier: GPL-3.0-or-later
// The presenters against a private X server: what each way of showing frames puts in the
// window (read back from the server), stretched or not, after the window was resized, and
// which way the automatic choice takes on a server whose OpenGL is rendered in software.
// Built twice: the shared-memory cases and the choice, and (QEX_PRESENTER_OPENGL_CASES) the
// OpenGL cases.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "platform/presenter.hpp"
#include "tests/support/test_game.hpp"
#include "tests/support/xvfb.hpp"

// Xlib last: its macros (None, Status...) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using qex::PresentPath;
using qex::test::XvfbServer;

// Four quadrants of known colours (blue-green-red bytes), so that a swap of channels, a flip
// or a shift all show up.
const std::array<cv::Vec3b, 4> QUADRANT_COLOURS{cv::Vec3b(255, 0, 0), cv::Vec3b(0, 255, 0), cv::Vec3b(0, 0, 255),
                                                cv::Vec3b(40, 200, 120)};

cv::Mat quadrants(int width, int height) {
    cv::Mat frame(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            frame.at<cv::Vec3b>(y, x) = QUADRANT_COLOURS[size_t((y >= height / 2) * 2 + (x >= width / 2))];
    return frame;
}

// The colour at the centre of each quadrant of the window, as the server holds it.
class Reader {
public:
    explicit Reader(const XvfbServer& server) : _display(XOpenDisplay(server.display().c_str())) {}
    ~Reader() {
        if (_display != nullptr) XCloseDisplay(_display);
    }

    std::array<cv::Vec3b, 4> quadrant_centres(Window window, int width, int height) {
        std::array<cv::Vec3b, 4> colours{};
        XImage* image = XGetImage(_display, window, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
        if (image == nullptr) return colours;
        for (size_t q = 0; q < 4; ++q) {
            const int x = (q % 2 == 0 ? width / 4 : 3 * width / 4);
            const int y = (q < 2 ? height / 4 : 3 * height / 4);
            const unsigned long pixel = XGetPixel(image, x, y);
            colours[q] = cv::Vec3b(uchar(pixel & 0xff), uchar((pixel >> 8) & 0xff), uchar((pixel >> 16) & 0xff));
        }
        XDestroyImage(image);
        return colours;
    }

    void resize(Window window, int width, int height) {
        XResizeWindow(_display, window, unsigned(width), unsigned(height));
        XSync(_display, False);
    }

    Display* get() const { return _display; }

private:
    Display* _display;
};

struct PathCase {
    const char* name;
    PresentPath path;
    const char* path_name;
    cv::Size frame;  // shown in a 320 x 180 window
};

void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

class PresenterPaths : public ::testing::TestWithParam<PathCase> {
protected:
    PresenterPaths() : _server(640, 360) { _server.use(); }
    XvfbServer _server;
};

TEST_P(PresenterPaths, ShowsTheFrameStretchedToTheWindowWithItsColours) {
    const PathCase& c = GetParam();
    std::unique_ptr<qex::Presenter> presenter = qex::Presenter::open("Presenter Test", cv::Rect(0, 0, 320, 180), c.path);
    EXPECT_STREQ(presenter->path_name(), c.path_name);
    EXPECT_EQ(presenter->last_present_time(), 0.0);
    Reader reader(_server);
    const cv::Mat frame = quadrants(c.frame.width, c.frame.height);
    std::array<cv::Vec3b, 4> seen{};
    // Shown again until the server holds it: the first frames may arrive before the map is done.
    const bool shown = qex::test::eventually([&] {
        presenter->present(frame);
        seen = reader.quadrant_centres(Window(presenter->window()), 320, 180);
        return seen == QUADRANT_COLOURS;
    });
    for (size_t q = 0; q < 4; ++q)
        EXPECT_EQ(seen[q], QUADRANT_COLOURS[q]) << "quadrant " << q << (shown ? "" : " (never shown as sent)");
    const double first = presenter->last_present_time();
    EXPECT_GT(first, 0.0);
    presenter->present(frame);
    EXPECT_GE(presenter->last_present_time(), first);
}

TEST_P(PresenterPaths, FollowsAResizedWindow) {
    const PathCase& c = GetParam();
    std::unique_ptr<qex::Presenter> presenter = qex::Presenter::open("Presenter Test", cv::Rect(0, 0, 320, 180), c.path);
    Reader reader(_server);
    reader.resize(Window(presenter->window()), 640, 360);
    const cv::Mat frame = quadrants(c.frame.width, c.frame.height);
    std::array<cv::Vec3b, 4> seen{};
    // The presenter learns the new size from the window's events, handled when it presents.
    qex::test::eventually([&] {
        presenter->present(frame);
        seen = reader.quadrant_centres(Window(presenter->window()), 640, 360);
        return seen == QUADRANT_COLOURS;
    });
    for (size_t q = 0; q < 4; ++q) EXPECT_EQ(seen[q], QUADRANT_COLOURS[q]) << "quadrant " << q;
}

std::string case_name(const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; }

#ifdef QEX_PRESENTER_OPENGL_CASES
INSTANTIATE_TEST_SUITE_P(OpenGl, PresenterPaths,
                         ::testing::Values(PathCase{"SameSize", PresentPath::opengl, "OpenGL", {320, 180}},
                                           PathCase{"Stretched", PresentPath::opengl, "OpenGL", {160, 90}}),
                         case_name);

// The automatic choice asks the OpenGL driver what it renders with, so these load Mesa too.
TEST(PresenterChoice, TakesSharedMemoryWhereOpenGlIsRenderedInSoftware) {
    XvfbServer server(320, 180);  // Xvfb's OpenGL is always Mesa's software renderer
    server.use();
    std::unique_ptr<qex::Presenter> presenter = qex::Presenter::open("Presenter Test", cv::Rect(0, 0, 320, 180));
    EXPECT_STREQ(presenter->path_name(), "shared memory");
}

TEST(PresenterChoice, WithoutSharedMemoryTheAutomaticChoiceFallsBackToOpenGl) {
    XvfbServer server(320, 180, {"-extension", "MIT-SHM"});
    server.use();
    EXPECT_THROW(qex::Presenter::open("Presenter Test", cv::Rect(0, 0, 320, 180), PresentPath::shared_memory),
                 qex::PresenterError);
    std::unique_ptr<qex::Presenter> presenter = qex::Presenter::open("Presenter Test", cv::Rect(0, 0, 320, 180));
    EXPECT_STREQ(presenter->path_name(), "OpenGL");
}

#else
INSTANTIATE_TEST_SUITE_P(
    SharedMemory, PresenterPaths,
    ::testing::Values(PathCase{"SameSize", PresentPath::shared_memory, "shared memory", {320, 180}},
                      PathCase{"Stretched", PresentPath::shared_memory, "shared memory", {160, 90}},
                      PathCase{"OddSizes", PresentPath::shared_memory, "shared memory", {157, 91}}),
    case_name);

#endif

}  // namespace
