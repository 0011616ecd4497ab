// SPDX-License-Identifier: GPL-3.0-or-later
// The sliding window every rolling mean uses: bounded, first in first out, mean 0.0 when empty.
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "core/sliding_window.hpp"

namespace qex {
namespace {

// Pushes each row's values into a new SlidingWindow and compares its contents, size, mean and ends
// with what should remain, then checks that a capacity of zero is refused at construction.
TEST(SlidingWindow, KeepsTheNewestValuesUpToItsCapacity) {
    struct Case {
        size_t capacity;
        std::vector<double> pushed;
        std::vector<double> kept;
        double mean;
    };
    // In the fourth row five values meet three places: 1 and 2 drop out, and the mean is (3 + 10 +
    // 20) / 3 = 11.
    const std::vector<Case> cases = {
        {3, {}, {}, 0.0},
        {3, {4.0}, {4.0}, 4.0},
        {3, {1.0, 2.0, 3.0}, {1.0, 2.0, 3.0}, 2.0},
        {3, {1.0, 2.0, 3.0, 10.0, 20.0}, {3.0, 10.0, 20.0}, 11.0},
        {1, {5.0, 7.0}, {7.0}, 7.0},
    };
    for (const Case& c : cases) {
        SlidingWindow window(c.capacity);
        for (double v : c.pushed) window.push(v);
        EXPECT_EQ(window.values(), c.kept) << c.pushed.size() << " pushed into " << c.capacity;
        EXPECT_EQ(window.size(), c.kept.size());
        EXPECT_EQ(window.empty(), c.kept.empty());
        EXPECT_DOUBLE_EQ(window.mean(), c.mean);
        // front() and back() are undefined on an empty vector.
        if (!c.kept.empty()) {
            EXPECT_EQ(window.oldest(), c.kept.front());
            EXPECT_EQ(window.newest(), c.kept.back());
        }
    }
}

TEST(SlidingWindow, RefusesNoRoom) {
    EXPECT_THROW(SlidingWindow(0), std::invalid_argument);
}

}  // namespace
}  // namespace qex
