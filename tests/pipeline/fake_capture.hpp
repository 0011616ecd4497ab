// SPDX-License-Identifier: GPL-3.0-or-later
// A desktop capture that plays frames the test gives it: each call of latest_frame hands out
// the next one (nullptr entries stand for "nothing new"), then nothing, or a failure when asked.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "platform/desktop_capture.hpp"

namespace qex::testing_support {

class ScriptedCapture final : public DesktopCapture {
public:
    explicit ScriptedCapture(std::vector<std::shared_ptr<const cv::Mat>> script, bool fail_at_end = false)
        : _script(std::move(script)), _fail_at_end(fail_at_end) {}

    void start(int target_fps) override { started_fps = target_fps; }
    std::shared_ptr<const cv::Mat> latest_frame() override {
        std::lock_guard<std::mutex> lock(_mutex);
        ++calls;
        if (_next < _script.size()) return _script[_next++];
        if (_fail_at_end) throw CaptureError("the desktop went away");
        if (gone_at_end) throw CaptureEnded("the captured window was closed");
        finished = true;
        return nullptr;
    }
    void stop() override { stopped = true; }
    int width() const override { return 0; }
    int height() const override { return 0; }

    std::atomic<int> started_fps{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};
    bool gone_at_end = false;  // after the script: the captured window closed

private:
    std::mutex _mutex;
    std::vector<std::shared_ptr<const cv::Mat>> _script;
    size_t _next = 0;
    bool _fail_at_end;
};

// A capture whose frames change 30 times a second: a bar that moves by 16 pixels per frame.
class MovingCapture final : public DesktopCapture {
public:
    explicit MovingCapture(cv::Size size = {640, 360}, double fps = 30.0) : _size(size), _period(1.0 / fps) {}

    void start(int) override { _start = now(); }
    std::shared_ptr<const cv::Mat> latest_frame() override {
        const long frame = long((now() - _start) / _period);
        if (frame == _last) return nullptr;
        _last = frame;
        auto image = std::make_shared<cv::Mat>(_size, CV_8UC3, cv::Scalar(40, 80, 120));
        const int x = int((frame * 16) % (_size.width - 64));
        (*image)(cv::Rect(x, 0, 64, _size.height)).setTo(cv::Scalar(250, 250, 250));
        return image;
    }
    void stop() override {}
    int width() const override { return _size.width; }
    int height() const override { return _size.height; }

private:
    static double now() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    cv::Size _size;
    double _period;
    double _start = 0.0;
    long _last = -1;
};

}  // namespace qex::testing_support
