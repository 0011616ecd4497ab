// SPDX-License-Identifier: GPL-3.0-or-later
// NullPresenter: a presenter without a window, for runs that show nothing (benchmark runs) and
// for tests. Frames handed to it are dropped; it reports no present time (callers use the
// moment the show returned) and no refresh timing (frames are due at their own moments).
#pragma once

#include <memory>
#include <string>

#include "platform/presenter.hpp"

namespace qex {

class NullPresenter final : public Presenter {
public:
    static std::unique_ptr<Presenter> open(const std::string& = {}, const cv::Rect& = {},
                                           PresentPath = PresentPath::automatic) {
        return std::make_unique<NullPresenter>();
    }

    void prepare(const cv::Mat&) override {}
    void show_prepared() override {}
    std::string take_typed_text() override { return {}; }
    double last_present_time() const override { return 0.0; }
    bool present_time_from_display() const override { return false; }
    double refresh_rate() const override { return 0.0; }
    RefreshTiming refresh_timing() const override { return {}; }
    NativeWindow window() const override { return 0; }
    const char* path_name() const override { return "none"; }
    bool shows_frames() const override { return false; }
};

}  // namespace qex
