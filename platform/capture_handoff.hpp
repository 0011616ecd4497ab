// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The hand-off of captured frames from a capturer's thread to its users, as every platform's
// DesktopCapture makes it (see desktop_capture.hpp for the rules it keeps): the newest frame
// handed out once, the end of the source and a failure reported after the last frame, nothing
// once stopped.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <opencv2/core.hpp>

namespace qex {

struct CaptureHandoff {
    std::mutex mutex;  // guards everything below (and what a capturer keeps beside it)
    std::condition_variable finished_changed;
    std::condition_variable news;  // a frame, the end, a failure or stop
    bool finished = false;         // the thread has left its loop
    bool stopped = false;          // stop() was called: nothing more is handed out
    std::shared_ptr<cv::Mat> latest;
    bool fresh = false;
    std::string error;  // why capturing failed
    std::string ended;  // why nothing more will come, when the source is gone

    // DesktopCapture::latest_frame: the newest frame not handed out before, or nullptr; throws
    // CaptureError after a failure and CaptureEnded once the source is gone.
    std::shared_ptr<const cv::Mat> take();
    // DesktopCapture::wait_for_frame.
    bool wait(double seconds);
    // The thread's last act: it has left its loop.
    void mark_finished();
    // DesktopCapture::stop: waits at most `wait` for `thread`, then hands out nothing more.
    void stop_thread(std::thread& thread, std::chrono::milliseconds wait);
};

}  // namespace qex
