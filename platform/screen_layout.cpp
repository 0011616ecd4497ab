// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/screen_layout.hpp"

namespace qex {

// Intersects `area` with each monitor and keeps the largest overlap. A disjoint pair gives 0, and
// the strict comparison lets the earlier monitor win a tie.
MonitorInfo monitor_for_area(const ScreenLayout& layout, const cv::Rect& area) {
    if (layout.monitors.empty())
        return MonitorInfo{"screen", cv::Rect(cv::Point(0, 0), layout.screen), 0.0};
    const MonitorInfo* best = &layout.monitors.front();
    long best_overlap = 0;
    for (const MonitorInfo& monitor : layout.monitors) {
        const long overlap = long((monitor.area & area).area());
        if (overlap > best_overlap) {
            best = &monitor;
            best_overlap = overlap;
        }
    }
    return *best;
}

}  // namespace qex
