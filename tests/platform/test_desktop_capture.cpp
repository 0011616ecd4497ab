// SPDX-License-Identifier: GPL-3.0-or-later
// Desktop capture against a private X server with the test game on it: frames show the game,
// new game frames arrive, a window registered as excluded is never seen, and servers without
// what capture needs are refused at open.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "platform/desktop_capture.hpp"
#include "platform/window_style.hpp"
#include "tests/fixtures/frame_code.hpp"
#include "tests/support/test_game.hpp"
#include "tests/support/xvfb.hpp"

// Xlib last: its macros (None, Status...) clash with names in the headers above.
#include <X11/Xlib.h>

namespace {

using qex::test::TestGame;
using qex::test::XvfbServer;

constexpr int SCREEN_W = 640;
constexpr int SCREEN_H = 480;

std::optional<uint32_t> frame_number(const cv::Mat& frame, int game_w, int game_h, int left = 0,
                                     int top = 0) {
    auto green = [&](int x, int y) { return int(frame.at<cv::Vec3b>(y, x)[1]); };
    return qex::test::read_frame_code(green, game_w, game_h, left, top);
}

using Frames = std::vector<std::shared_ptr<const cv::Mat>>;

// The frames delivered until `enough` holds for them, or until a generous deadline passes (the
// machine may be loaded).
template <class Enough>
Frames collect(qex::DesktopCapture& capture, Enough enough, double seconds = 60.0) {
    Frames frames;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!enough(frames) && std::chrono::steady_clock::now() < end) {
        if (auto frame = capture.latest_frame()) frames.push_back(frame);
        else std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return frames;
}

// Waits (generously: the machine may be loaded) for frames until `done` holds for one.
template <class Done>
bool wait_for_frame(qex::DesktopCapture& capture, Done done, double seconds = 20.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (auto frame = capture.latest_frame()) {
            if (done(*frame)) return true;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return false;
}

class DesktopCaptureTest : public ::testing::Test {
protected:
    DesktopCaptureTest() : _server(SCREEN_W, SCREEN_H) { _server.use(); }
    XvfbServer _server;
};

}  // namespace

TEST_F(DesktopCaptureTest, DeliversEachNewFrameOfTheGameOnceAtScreenSize) {
    TestGame game(_server, {"--fps", "30", "--width", "400", "--height", "300", "--x", "120", "--y", "90"});
    auto capture = qex::DesktopCapture::open();
    EXPECT_EQ(capture->width(), SCREEN_W);
    EXPECT_EQ(capture->height(), SCREEN_H);
    capture->start(120);
    // More than 30 frames over which the game moved on by at least 25 of its own.
    auto game_frames = [](const Frames& frames) {
        if (frames.empty()) return 0u;
        auto first = frame_number(*frames.front(), 400, 300, 120, 90);
        auto last = frame_number(*frames.back(), 400, 300, 120, 90);
        return first && last && *last > *first ? *last - *first : 0u;
    };
    const auto frames =
        collect(*capture, [&](const Frames& f) { return f.size() > 30 && game_frames(f) >= 25; });
    ASSERT_GT(frames.size(), 30u);

    std::set<const cv::Mat*> distinct;
    std::vector<uint32_t> numbers;
    for (const auto& frame : frames) {
        distinct.insert(frame.get());
        ASSERT_EQ(frame->rows, SCREEN_H);
        ASSERT_EQ(frame->cols, SCREEN_W);
        ASSERT_EQ(frame->type(), CV_8UC3);
        ASSERT_TRUE(frame->isContinuous());
        auto number = frame_number(*frame, 400, 300, 120, 90);
        ASSERT_TRUE(number.has_value()) << "the game's frame code is not where the game is";
        numbers.push_back(*number);
        // Outside the game's window there is no window: black.
        EXPECT_EQ(frame->at<cv::Vec3b>(10, 10), cv::Vec3b(0, 0, 0));
    }
    // Held frames are never recycled under their holders, and the game's frames move on.
    EXPECT_EQ(distinct.size(), frames.size());
    // The game copies each picture to its window in one request; a captured frame is never a
    // mixture of two of them.
    std::map<uint32_t, std::shared_ptr<const cv::Mat>> picture_of;
    for (size_t i = 0; i < frames.size(); ++i) {
        auto [it, first] = picture_of.emplace(numbers[i], frames[i]);
        if (!first) {
            EXPECT_EQ(cv::norm(*it->second, *frames[i], cv::NORM_INF), 0.0) << "frame " << numbers[i];
        }
    }
    for (size_t i = 1; i < numbers.size(); ++i) EXPECT_GE(numbers[i], numbers[i - 1]);
    EXPECT_GE(numbers.back() - numbers.front(), 25u) << "the game's frames did not move on";

    capture->stop();
    EXPECT_EQ(capture->latest_frame(), nullptr);
}

TEST_F(DesktopCaptureTest, NeverSeesAnExcludedWindowButWhatLiesBeneathIt) {
    TestGame game(_server, {"--fps", "30", "--width", "640", "--height", "480"});
    // A window of the same size in front of the game: green stripes switched off by its tint.
    TestGame cover(_server, {"--fps", "60", "--width", "640", "--height", "480", "--tint", "255,0,255",
                             "--title", "Capture Cover"});
    auto capture = qex::DesktopCapture::open();
    capture->start(120);
    auto stripe_green = [](const cv::Mat& frame) { return int(frame.at<cv::Vec3b>(100, 5)[1]); };

    // Not excluded: the cover is what the screen shows.
    ASSERT_TRUE(wait_for_frame(*capture, [&](const cv::Mat& f) { return stripe_green(f) == 0; }));

    qex::WindowStyler styler;
    ASSERT_EQ(styler.find_by_title("Capture Cover"), cover.window());
    ASSERT_TRUE(styler.exclude_from_capture(cover.window()));
    // A frame grabbed before the exclusion may still be waiting; from the first frame without
    // the cover on, none may show it again while the game beneath moves on.
    ASSERT_TRUE(wait_for_frame(*capture, [&](const cv::Mat& f) { return stripe_green(f) > 90; }));
    std::set<uint32_t> numbers;
    ASSERT_TRUE(wait_for_frame(*capture, [&](const cv::Mat& frame) {
        EXPECT_GT(stripe_green(frame), 90) << "the excluded window was captured";
        if (auto number = frame_number(frame, 640, 480)) numbers.insert(*number);
        return numbers.size() >= 15;
    })) << "the game beneath keeps moving in the capture";
}

TEST_F(DesktopCaptureTest, AGameUnderAnExcludedWindowThatNeverRedrawsKeepsBeingCaptured) {
    // The overlay case: the game's drawing is nowhere on the screen, yet each of its frames
    // must reach the capture.
    TestGame game(_server, {"--fps", "30", "--width", "640", "--height", "480"});
    Display* display = XOpenDisplay(_server.display().c_str());
    ASSERT_NE(display, nullptr);
    Window cover = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, SCREEN_W, SCREEN_H,
                                       0, 0, 0xff00ff);
    XStoreName(display, cover, "Still Cover");
    XMapWindow(display, cover);
    XSync(display, False);
    qex::WindowStyler styler;
    ASSERT_EQ(styler.find_by_title("Still Cover", 5.0), cover);
    ASSERT_TRUE(styler.exclude_from_capture(cover));

    auto capture = qex::DesktopCapture::open();
    capture->start(120);
    std::set<uint32_t> numbers;
    ASSERT_TRUE(wait_for_frame(*capture, [&](const cv::Mat& frame) {
        if (auto number = frame_number(frame, 640, 480)) numbers.insert(*number);
        return numbers.size() >= 15;
    })) << "only " << numbers.size() << " game frames were captured";
    XCloseDisplay(display);
}

TEST_F(DesktopCaptureTest, ExcludingAWindowInsideAFrameLeavesOutTheWholeFrame) {
    // A window manager puts client windows into frames of its own; excluding the client leaves
    // out the frame with everything in it. Here the test plays the window manager.
    TestGame game(_server, {"--fps", "30", "--width", "640", "--height", "480"});
    Display* display = XOpenDisplay(_server.display().c_str());
    ASSERT_NE(display, nullptr);
    const unsigned long magenta = 0xff00ff;  // no green at all
    Window frame_window = XCreateSimpleWindow(display, DefaultRootWindow(display), 50, 50, 320, 240,
                                              0, 0, magenta);
    Window client = XCreateSimpleWindow(display, frame_window, 10, 10, 300, 200, 0, 0, magenta);
    XStoreName(display, client, "Framed Client");
    XMapWindow(display, client);
    XMapWindow(display, frame_window);
    XSync(display, False);

    auto capture = qex::DesktopCapture::open();
    capture->start(120);
    auto green_at = [](const cv::Mat& frame, int x, int y) { return int(frame.at<cv::Vec3b>(y, x)[1]); };
    ASSERT_TRUE(wait_for_frame(*capture, [&](const cv::Mat& frame) {
        return green_at(frame, 100, 100) == 0 && green_at(frame, 55, 55) == 0;
    })) << "the frame should be captured before it is excluded";

    qex::WindowStyler styler;
    ASSERT_EQ(styler.find_by_title("Framed Client"), client);
    ASSERT_TRUE(styler.exclude_from_capture(client));
    ASSERT_TRUE(wait_for_frame(*capture, [&](const cv::Mat& f) { return green_at(f, 100, 100) > 90; }));
    int seen = 0;
    ASSERT_TRUE(wait_for_frame(*capture, [&](const cv::Mat& frame) {
        EXPECT_GT(green_at(frame, 100, 100), 90);  // inside the client
        EXPECT_GT(green_at(frame, 55, 55), 90);    // the frame around it
        return ++seen >= 10;
    }));
    XCloseDisplay(display);
}

// Window capture: the game's window alone, at its own size, wherever it is and whatever covers
// it; the capture follows its resizes and ends when it closes.
TEST_F(DesktopCaptureTest, CapturesOneWindowCoveredMovedAndResizedUntilItCloses) {
    auto game = std::make_unique<TestGame>(
        _server, std::vector<std::string>{"--fps", "30", "--width", "320", "--height", "240",
                                          "--x", "400", "--y", "300"});
    // Covers the game's left half; the game also reaches past the screen's right and bottom.
    TestGame cover(_server, {"--fps", "30", "--width", "200", "--height", "300", "--x", "380",
                             "--y", "280", "--tint", "255,0,255", "--title", "Window Cover"});
    auto capture = qex::DesktopCapture::open_window(game->window());
    EXPECT_EQ(capture->width(), 320);
    EXPECT_EQ(capture->height(), 240);
    capture->start(120);

    // Redirection starts from what the screen showed, cover included, until the game draws its
    // next picture: from the second picture on the covered half is the game's.
    std::set<uint32_t> numbers;
    ASSERT_TRUE(wait_for_frame(*capture, [&](const cv::Mat& frame) {
        EXPECT_EQ(frame.size(), cv::Size(320, 240));
        auto number = frame_number(frame, 320, 240);
        if (!number) return false;
        numbers.insert(*number);
        return numbers.size() >= 2;
    }));
    numbers.clear();
    ASSERT_TRUE(wait_for_frame(*capture, [&](const cv::Mat& frame) {
        EXPECT_EQ(frame.size(), cv::Size(320, 240));
        auto number = frame_number(frame, 320, 240);
        if (!number) return false;
        EXPECT_GT(int(frame.at<cv::Vec3b>(120, 20)[1]), 90) << "the cover was captured";
        numbers.insert(*number);
        return numbers.size() >= 10;
    })) << "new game frames arrive, whole, under the cover";

    ASSERT_EQ(qex::test::xdotool(_server, {"windowmove", std::to_string(game->window()), "20", "20"}), 0);
    numbers.clear();
    ASSERT_TRUE(wait_for_frame(*capture, [&](const cv::Mat& frame) {
        if (auto number = frame_number(frame, 320, 240)) numbers.insert(*number);
        return numbers.size() >= 5;
    })) << "the window goes on being captured after a move";

    ASSERT_EQ(qex::test::xdotool(_server, {"windowsize", std::to_string(game->window()), "400", "260"}), 0);
    ASSERT_TRUE(wait_for_frame(*capture, [&](const cv::Mat& frame) {
        return frame.size() == cv::Size(400, 260) && frame_number(frame, 320, 240).has_value();
    })) << "frames take the window's new size";

    game.reset();  // the game ends; its window is destroyed
    ASSERT_TRUE(qex::test::eventually([&] {
        try {
            capture->latest_frame();
            return false;
        } catch (const qex::CaptureEnded& e) {
            EXPECT_STREQ(e.what(), "the captured window was closed");
            return true;
        }
    }, 10.0));
    capture->stop();
    EXPECT_EQ(capture->latest_frame(), nullptr);
}

// Frames are taken when the window's content changes, not at the capture rate.
TEST_F(DesktopCaptureTest, TakesAFrameOnlyWhenTheWindowWasDrawnTo) {
    Display* display = XOpenDisplay(_server.display().c_str());
    ASSERT_NE(display, nullptr);
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0,
                                        0x000080);
    XMapWindow(display, window);
    XSync(display, False);
    auto capture = qex::DesktopCapture::open_window(window);
    capture->start(120);
    ASSERT_TRUE(wait_for_frame(*capture, [](const cv::Mat&) { return true; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(capture->latest_frame(), nullptr) << "nothing was drawn, yet a frame was taken";

    GC gc = XCreateGC(display, window, 0, nullptr);
    XSetForeground(display, gc, 0x00ff00);
    XFillRectangle(display, window, gc, 10, 10, 50, 50);
    XSync(display, False);
    ASSERT_TRUE(wait_for_frame(*capture, [](const cv::Mat& frame) {
        return frame.at<cv::Vec3b>(20, 20) == cv::Vec3b(0, 255, 0) &&
               frame.at<cv::Vec3b>(80, 150) == cv::Vec3b(128, 0, 0);
    }));
    XFreeGC(display, gc);
    XCloseDisplay(display);
}

TEST_F(DesktopCaptureTest, RefusesAWindowThatDoesNotExist) {
    try {
        qex::DesktopCapture::open_window(0x7ffffff);
        FAIL() << "a missing window was opened";
    } catch (const qex::CaptureError& e) {
        EXPECT_STREQ(e.what(), "there is no window 0x7ffffff to capture");
    }
}

struct MissingExtensionCase {
    const char* extension;
    const char* expected_text;
};

class CaptureWithoutExtension : public ::testing::TestWithParam<MissingExtensionCase> {};

TEST_P(CaptureWithoutExtension, FailsToOpenAndSaysWhy) {
    XvfbServer server(320, 240, {"-extension", GetParam().extension});
    server.use();
    try {
        qex::DesktopCapture::open();
        FAIL() << "capture opened without " << GetParam().extension;
    } catch (const qex::CaptureError& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().expected_text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Platform, CaptureWithoutExtension,
    ::testing::Values(
        MissingExtensionCase{"MIT-SHM", "the X server has no MIT-SHM extension"},
        MissingExtensionCase{"Composite",
                             "the X server has no Composite extension (0.2 or later), which "
                             "capture needs to leave the overlay out"}),
    [](const auto& info) {
        std::string name = info.param.extension;
        name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
        return name;
    });
