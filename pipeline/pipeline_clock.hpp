// SPDX-License-Identifier: GPL-3.0-or-later
// The pipeline clock: one monotonic high-resolution clock read in seconds as double. Every time
// and duration of the real-time pipeline comes from it. A stored time of 0.0 means "no such time
// yet"; the clock counts from the system's boot, so it never reads 0.0 while the pipeline runs.
//
// Components that make timing decisions (pacer, counter) take a Clock so tests can drive time.
#pragma once

#include <chrono>
#include <thread>

namespace qex {

class Clock {
public:
    virtual ~Clock() = default;
    // Current time in seconds.
    virtual double now() const = 0;
    // Blocks the calling thread for about `seconds` (nothing for zero or less).
    virtual void sleep(double seconds) const = 0;
};

class SteadyClock final : public Clock {
public:
    double now() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void sleep(double seconds) const override {
        if (seconds > 0.0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
};

// The process's pipeline clock.
inline const Clock& pipeline_clock() {
    static const SteadyClock clock;
    return clock;
}

// Shorthands for code that only reads the production clock.
inline double pipeline_now() {
    return pipeline_clock().now();
}
inline void pipeline_sleep(double seconds) {
    pipeline_clock().sleep(seconds);
}

}  // namespace qex
