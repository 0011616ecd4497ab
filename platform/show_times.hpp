// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The present-time bookkeeping the presenters of every platform share.

#include <chrono>
#include <cstddef>

#include "platform/presenter.hpp"

namespace qex {

// Now in seconds of std::chrono::steady_clock, the base of the present times.
inline double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What a presenter knows of its shows: the first present time (the phase of a refresh grid
// where the display reports none) and the recent show times, whose median says how early a
// show must start to reach a given moment.
class ShowTimes {
public:
    static constexpr double ASSUMED_REFRESH_HZ = 60.0;  // when the display does not say
    static constexpr size_t RECENT = 15;

    // A show that began at `start` put its frame on screen at `present`.
    void record(double start, double present);
    // The timing of a display refreshing at `refresh_hz` (0: unknown), whose frames are on
    // screen as soon as shown; the phase is the first present time.
    RefreshTiming timing(double refresh_hz) const;

private:
    double _first = 0.0;
    double _recent[RECENT] = {};
    size_t _count = 0;
};

}  // namespace qex
