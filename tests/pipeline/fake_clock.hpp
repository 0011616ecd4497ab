// SPDX-License-Identifier: GPL-3.0-or-later
// A pipeline clock under the test's control: it reads `t`, optionally advancing by `step` on
// every read (so a spin loop makes progress), and a sleep moves it forward by the time asked.
#pragma once

#include <vector>

#include "pipeline/pipeline_clock.hpp"

namespace qex::testing_support {

class FakeClock final : public Clock {
public:
    explicit FakeClock(double start = 100.0, double step = 0.0) : t(start), step(step) {}

    double now() const override {
        const double value = t;
        t += step;
        ++reads;
        return value;
    }
    void sleep(double seconds) const override {
        sleeps.push_back(seconds);
        if (seconds > 0.0) t += seconds;
    }

    mutable double t;
    double step;
    mutable int reads = 0;
    mutable std::vector<double> sleeps;
};

}  // namespace qex::testing_support
