// SPDX-License-Identifier: GPL-3.0-or-later
// A fixed-size first-in-first-out window of values: appending beyond the bound drops the oldest.
// Not synchronised; its owner guards it with its own mutex.
#pragma once

#include <cstddef>
#include <deque>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace qex {

class SlidingWindow {
public:
    explicit SlidingWindow(size_t capacity) : _capacity(capacity) {
        if (capacity == 0) throw std::invalid_argument("a sliding window needs room for one value");
    }

    void push(double value) {
        if (_values.size() == _capacity) _values.pop_front();
        _values.push_back(value);
    }

    void clear() { _values.clear(); }

    size_t size() const { return _values.size(); }
    size_t capacity() const { return _capacity; }
    bool empty() const { return _values.empty(); }
    double oldest() const { return _values.front(); }
    double newest() const { return _values.back(); }
    // The values, oldest first.
    std::vector<double> values() const { return {_values.begin(), _values.end()}; }

    // Arithmetic mean; 0.0 for an empty window.
    double mean() const {
        if (_values.empty()) return 0.0;
        return std::accumulate(_values.begin(), _values.end(), 0.0) / static_cast<double>(_values.size());
    }

private:
    size_t _capacity;
    std::deque<double> _values;
};

}  // namespace qex
