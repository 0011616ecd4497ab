// SPDX-License-Identifier: GPL-3.0-or-later
// Test helpers for the demo engine: a gate that holds a worker at a chosen point, and a
// FrameCore that records what the engine does with it and in which order. No Qt here, so the
// engine tests also run under ThreadSanitizer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/demo_engine.hpp"
#include "core/reference_ops.hpp"

namespace qex::test {

// Deadline of the waits below: the engine loads two real sessions and runs real cycles, which
// under ThreadSanitizer on a loaded machine took two minutes to reach the seventh cycle.
constexpr int ENGINE_WAIT_MS = 240000;

// Waits (bounded, plain sleeps) until `done` holds; returns `done()`.
inline bool wait_plain(const std::function<bool()>& done, int timeout_ms = ENGINE_WAIT_MS) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Ordered record of events from several threads.
class EventLog {
public:
    void add(const std::string& event) {
        std::lock_guard<std::mutex> lock(_mutex);
        _events.push_back(event);
    }
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _events;
    }
    int count(const std::string& event) const {
        std::lock_guard<std::mutex> lock(_mutex);
        int n = 0;
        for (const auto& e : _events) n += e == event;
        return n;
    }
    // Position of the first `event`, or -1.
    int index(const std::string& event) const {
        std::lock_guard<std::mutex> lock(_mutex);
        for (size_t i = 0; i < _events.size(); ++i)
            if (_events[i] == event) return int(i);
        return -1;
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _events;
};

// Holds whoever calls pass() until open() (or until a long safety timeout, so a failing test
// cannot hang the run).
class Gate {
public:
    void pass() {
        std::unique_lock<std::mutex> lock(_mutex);
        _entered = true;
        _changed.notify_all();
        _changed.wait_for(lock, std::chrono::seconds(60), [&] { return _open; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(_mutex);
        _open = true;
        _changed.notify_all();
    }
    bool wait_entered(int timeout_ms = ENGINE_WAIT_MS) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return _entered; });
    }
    bool entered() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _entered;
    }
    bool is_open() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _open;
    }

private:
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    bool _entered = false;
    bool _open = false;
};

// A FrameCore that reports itself available, computes with the reference operations and logs
// "init_context", "cleanup", "preprocess", "warp_begin" and "warp_end". A warp gate, when set,
// holds the warp numbered `gate_warp` (1-based) until it opens.
struct SpyCoreControl {
    EventLog log;
    Gate warp_gate;
    int gate_warp = 0;  // 0: no warp is held
    std::atomic<int> warps{0};
};

class SpyCore : public FrameCore {
public:
    explicit SpyCore(std::shared_ptr<SpyCoreControl> control) : _c(std::move(control)) {}
    bool available() const override { return true; }
    void init_context(int, int, int, int) override { _c->log.add("init_context"); }
    void cleanup() override { _c->log.add("cleanup"); }
    RgbTensor preprocess(const cv::Mat& image) override {
        _c->log.add("preprocess");
        return reference_preprocess(image);
    }
    cv::Mat postprocess(const Tensor& tensor) override { return reference_postprocess(tensor); }
    cv::Mat warp(const cv::Mat& lr0, const cv::Mat& lr1, const FlowField& flow, const BlendMask& mask,
                 cv::Size output_size) override {
        const int n = ++_c->warps;
        _c->log.add("warp_begin");
        if (n == _c->gate_warp) _c->warp_gate.pass();
        cv::Mat out = reference_warp(lr0, lr1, flow, mask, output_size);
        _c->log.add("warp_end");
        return out;
    }
    cv::Mat warp_full(const cv::Mat& frame0, const cv::Mat& frame1, const FlowField& flow,
                      const BlendMask& mask) override {
        const int n = ++_c->warps;
        _c->log.add("warp_begin");
        if (n == _c->gate_warp) _c->warp_gate.pass();
        cv::Mat out = reference_warp_full(frame0, frame1, flow, mask);
        _c->log.add("warp_end");
        return out;
    }
    bool is_duplicate(const cv::Mat& a, const cv::Mat& b, int stride, int threshold,
                      double fraction) override {
        return reference_dedup(a, b, stride, threshold, fraction);
    }

private:
    std::shared_ptr<SpyCoreControl> _c;
};

// An engine setup whose core is a SpyCore; when `load_gate` is given, building the core (the
// last step of loading) waits for it.
inline EngineSetup spy_setup(std::shared_ptr<SpyCoreControl> control,
                             std::shared_ptr<Gate> load_gate = nullptr) {
    EngineSetup setup;
    setup.make_core = [control, load_gate]() -> std::unique_ptr<FrameCore> {
        if (load_gate) load_gate->pass();
        control->log.add("core_built");
        return std::make_unique<SpyCore>(control);
    };
    return setup;
}

// Waits (bounded) until no worker left alone by a shutdown is still alive.
inline bool wait_no_outstanding_workers(int timeout_ms = ENGINE_WAIT_MS) {
    return wait_plain([] { return DemoPipeline::outstanding_workers() == 0; }, timeout_ms);
}

}  // namespace qex::test
