// SPDX-License-Identifier: GPL-3.0-or-later
// A presenter that shows nothing, on a display that refreshes 60 times a second from a phase of
// its own: like a swap with swap interval 1, showing a frame waits for the next refresh, which
// is then reported as the frame's present time. Every time it reports is kept, so a test can
// tell its times from anybody's guess. One presenter at a time (the times are shared).
#pragma once

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/presenter.hpp"

namespace qex::testing_support {

class RefreshingPresenter final : public Presenter {
public:
    static constexpr double PERIOD = 1.0 / 60.0;

    static std::unique_ptr<Presenter> open(const std::string&, const cv::Rect&, PresentPath) {
        return std::make_unique<RefreshingPresenter>();
    }

    // The present times reported so far, and the phase of the display's refreshes.
    static std::vector<double> reported() {
        std::lock_guard<std::mutex> lock(mutex());
        return times();
    }
    static double phase() { return phase_value(); }

    RefreshingPresenter() {
        std::lock_guard<std::mutex> lock(mutex());
        times().clear();
        phase_value() = now() + 0.00123;  // an odd offset, so the grid is this display's own
    }

    void prepare(const cv::Mat&) override { _prepared = true; }
    void show_prepared() override {
        if (!_prepared) return;
        _prepared = false;
        const double t = now();
        const double refresh = phase_value() + std::ceil((t - phase_value()) / PERIOD + 1e-9) * PERIOD;
        std::this_thread::sleep_for(std::chrono::duration<double>(refresh - t));
        _last = refresh;
        std::lock_guard<std::mutex> lock(mutex());
        times().push_back(refresh);
    }
    std::string take_typed_text() override { return {}; }
    double last_present_time() const override { return _last; }
    bool present_time_from_display() const override { return true; }
    RefreshTiming refresh_timing() const override { return RefreshTiming{PERIOD, phase_value(), true, 0.0}; }
    double refresh_rate() const override { return 1.0 / PERIOD; }
    NativeWindow window() const override { return 0; }
    const char* path_name() const override { return "a 60 Hz test display"; }

private:
    static double now() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<double>& times() {
        static std::vector<double> t;
        return t;
    }
    static double& phase_value() {
        static double p = 0.0;
        return p;
    }

    bool _prepared = false;
    double _last = 0.0;
};

}  // namespace qex::testing_support
