// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/show_times.hpp"

#include <algorithm>

namespace qex {

// Keeps the latest show durations in a ring and turns them, with the first present time, into a
// refresh timing.
void ShowTimes::record(double start, double present) {
    if (_first == 0.0) _first = present;
    // Once the ring is full the oldest goes: the 16th show (_count 15) overwrites slot 0.
    _recent[_count++ % RECENT] = std::max(0.0, present - start);
}

RefreshTiming ShowTimes::timing(double refresh_hz) const {
    RefreshTiming timing;
    timing.period = 1.0 / (refresh_hz > 0.0 ? refresh_hz : ASSUMED_REFRESH_HZ);
    timing.phase = _first;
    const size_t count = std::min(_count, RECENT);
    if (count > 0) {
        double times[RECENT];
        std::copy(_recent, _recent + count, times);
        // nth_element reorders its input, hence the copy; of 4 times it yields the third smallest.
        std::nth_element(times, times + count / 2, times + count);
        timing.swap_seconds = times[count / 2];
    }
    return timing;
}

}  // namespace qex
