// SPDX-License-Identifier: GPL-3.0-or-later
// The capture loop over a scripted capture and the real processing core: exact repeats of the
// last accepted frame are dropped, everything else is copied into the ring in order, and the loop
// ends on its stop flag or with the capturer's failure.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "core/turbo_core.hpp"
#include "pipeline/capture_loop.hpp"
#include "tests/pipeline/fake_capture.hpp"
#include "tests/pipeline/fake_clock.hpp"

namespace qex {
namespace {

using testing_support::ScriptedCapture;

cv::Mat base_frame(cv::Size size = {320, 240}) {
    cv::Mat image(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x)
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(uint8_t(x & 255), uint8_t(y & 255), 100);
    return image;
}

// `base` with one pixel (off every sampling grid) one level brighter in one channel.
std::shared_ptr<const cv::Mat> with_one_pixel_changed(const cv::Mat& base, cv::Point at) {
    cv::Mat image = base.clone();
    image.at<cv::Vec3b>(at)[1] = uint8_t(image.at<cv::Vec3b>(at)[1] + 1);
    return std::make_shared<const cv::Mat>(image);
}

class CaptureLoopTest : public ::testing::Test {
protected:
    // Runs the loop until the script is played out.
    void play(ScriptedCapture& capture) {
        std::atomic<bool> stop{false};
        std::thread loop([&] { run_capture_loop(capture, core, ring, stop); });
        while (!capture.finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop = true;
        loop.join();
    }

    std::ostringstream core_lines;
    TurboCore core{std::nullopt, core_lines};
    CaptureRingBuffer ring{8};
};

TEST_F(CaptureLoopTest, PushesNewFramesAndDropsOnlyExactRepeats) {
    const cv::Mat base = base_frame();
    auto first = std::make_shared<const cv::Mat>(base.clone());
    auto repeat = std::make_shared<const cv::Mat>(base.clone());  // another image, the same pixels
    // A small object that moved: one pixel of 76 800, one level, in no sampled row.
    auto moved = with_one_pixel_changed(base, {301, 237});
    auto moved_again = std::make_shared<const cv::Mat>(moved->clone());
    auto smaller = std::make_shared<const cv::Mat>(base_frame({160, 120}));
    auto smaller_again = std::make_shared<const cv::Mat>(smaller->clone());
    ScriptedCapture capture({first, nullptr, repeat, moved, nullptr, moved_again, smaller, smaller_again});
    play(capture);

    ASSERT_EQ(ring.frame_counter(), 3) << "first, moved, smaller";
    const auto e1 = ring.entry_in_slot(0);
    const auto e2 = ring.entry_in_slot(1);
    const auto e3 = ring.entry_in_slot(2);
    ASSERT_TRUE(e1 && e2 && e3);
    EXPECT_EQ(e1->bgr.get(), first.get()) << "the ring holds the capturer's frame itself: no copy";
    EXPECT_EQ(cv::norm(*e1->bgr, *first, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(*e2->bgr, *moved, cv::NORM_INF), 0.0);
    EXPECT_EQ(e3->bgr->size(), cv::Size(160, 120)) << "a frame of another size is never a duplicate";
    EXPECT_LT(e1->timestamp, e2->timestamp);
    EXPECT_LT(e2->timestamp, e3->timestamp);
}

TEST_F(CaptureLoopTest, AStaticDesktopPushesOneFrame) {
    auto still = std::make_shared<const cv::Mat>(base_frame());
    std::vector<std::shared_ptr<const cv::Mat>> script(20, std::make_shared<const cv::Mat>(still->clone()));
    script.insert(script.begin(), still);
    ScriptedCapture capture(script);
    play(capture);
    EXPECT_EQ(ring.frame_counter(), 1);
}

TEST_F(CaptureLoopTest, ACapturerFailureEndsTheLoopWithTheError) {
    ScriptedCapture capture({std::make_shared<const cv::Mat>(base_frame())}, true);
    std::atomic<bool> stop{false};
    EXPECT_THROW(run_capture_loop(capture, core, ring, stop), CaptureError);
    EXPECT_EQ(ring.frame_counter(), 1);
}

TEST_F(CaptureLoopTest, TheCapturedWindowClosingEndsTheLoopAfterItsLastFrame) {
    ScriptedCapture capture({std::make_shared<const cv::Mat>(base_frame())});
    capture.gone_at_end = true;
    std::atomic<bool> stop{false};
    EXPECT_EQ(run_capture_loop(capture, core, ring, stop), CaptureLoopEnd::source_gone);
    EXPECT_EQ(ring.frame_counter(), 1);
}

TEST_F(CaptureLoopTest, AStopFlagSetBeforehandEndsItWithoutAPoll) {
    ScriptedCapture capture({std::make_shared<const cv::Mat>(base_frame())});
    std::atomic<bool> stop{true};
    run_capture_loop(capture, core, ring, stop);
    EXPECT_EQ(capture.calls, 0);
    EXPECT_EQ(ring.frame_counter(), 0);
}

// A game on the fake clock: a new picture every `period`, until `end`, when it stops the loop.
class ClockedCapture final : public DesktopCapture {
public:
    ClockedCapture(testing_support::FakeClock& clock, double period, double end, std::atomic<bool>& stop)
        : _clock(clock), _start(clock.t), _period(period), _end(end), _stop(stop) {}
    void start(int) override {}
    std::shared_ptr<const cv::Mat> latest_frame() override {
        if (_clock.t >= _end) {
            _stop = true;
            return nullptr;
        }
        const long frame = long((_clock.t - _start) / _period);
        if (frame == _last) return nullptr;
        _last = frame;
        // Every picture differs from the one before in every pixel.
        return std::make_shared<const cv::Mat>(cv::Size(64, 48), CV_8UC3, cv::Scalar::all(double((frame % 4) * 60)));
    }
    void stop() override {}
    int width() const override { return 64; }
    int height() const override { return 48; }

private:
    testing_support::FakeClock& _clock;
    double _start;
    double _period;
    double _end;
    std::atomic<bool>& _stop;
    long _last = -1;
};

struct CapCase {
    const char* name;
    double game_fps;
    int cap_fps;        // 0: no cap
    int64_t pushes;     // frames accepted in one second of fake time
};

class CaptureCap : public CaptureLoopTest, public ::testing::WithParamInterface<CapCase> {};

TEST_P(CaptureCap, AtMostOneFramePerCapIntervalCountedFromWhenItBecameAcceptable) {
    const CapCase& c = GetParam();
    testing_support::FakeClock clock(100.0);
    std::atomic<bool> stop{false};
    const double end = 100.999;  // just under a second
    ClockedCapture capture(clock, 1.0 / c.game_fps, end, stop);
    const double interval = c.cap_fps > 0 ? 1.0 / c.cap_fps : 0.0;
    run_capture_loop(capture, core, ring, stop, clock, interval);
    // A frame waiting for the cap when the game ends may still go in after the end.
    int64_t accepted = ring.frame_counter();
    while (accepted > 0 && ring.entry_with_fid(accepted) && ring.entry_with_fid(accepted)->timestamp >= end) --accepted;
    EXPECT_EQ(accepted, c.pushes) << "frames accepted within the second";
    for (int64_t fid = std::max<int64_t>(2, ring.frame_counter() - 6); fid <= ring.frame_counter(); ++fid) {
        const auto before = ring.entry_with_fid(fid - 1);
        const auto entry = ring.entry_with_fid(fid);
        ASSERT_TRUE(before && entry);
        EXPECT_GE(entry->timestamp - before->timestamp, interval - 1e-9) << "frame " << fid;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loop, CaptureCap,
    ::testing::Values(CapCase{"NoCapTakesEveryFrame", 50.0, 0, 50},
                      CapCase{"CapBelowTheGameRate", 200.0, 20, 20},
                      // Frames that come exactly at the cap's rate all pass: the cap counts from
                      // each frame's arrival, not from when the loop got round to it.
                      CapCase{"CapAtTheGameRateLosesNoFrame", 30.0, 30, 30}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qex
