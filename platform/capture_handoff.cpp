// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/capture_handoff.hpp"

#include "platform/bounded_join.hpp"
#include "platform/desktop_capture.hpp"

namespace qex {

// The newest frame passes from a capturer's thread to its users here, with every flag read and
// written under the one mutex. The end of the source is reported only once the fresh frame has
// been taken, while stopped outranks everything else.
std::shared_ptr<const cv::Mat> CaptureHandoff::take() {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped) return nullptr;
    if (!error.empty()) throw CaptureError(error);
    if (fresh) {
        fresh = false;
        return latest;
    }
    if (!ended.empty()) throw CaptureEnded(ended);
    return nullptr;
}

bool CaptureHandoff::wait(double seconds) {
    std::unique_lock<std::mutex> lock(mutex);
    return news.wait_for(lock, std::chrono::duration<double>(seconds),
                         [&] { return fresh || stopped || finished || !ended.empty() || !error.empty(); });
}

void CaptureHandoff::mark_finished() {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    finished_changed.notify_all();
    news.notify_all();
}

void CaptureHandoff::stop_thread(std::thread& thread, std::chrono::milliseconds wait) {
    // join_within locks the mutex itself, so it must run before the lock below is taken, or this
    // thread would deadlock.
    join_within(thread, mutex, finished_changed, finished, wait);
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
    fresh = false;
    latest.reset();
    news.notify_all();
}

}  // namespace qex
