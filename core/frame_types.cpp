// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/frame_types.hpp"

#include <stdexcept>

namespace qex {

// Sizes each tensor's buffer to the product of its dimensions, so a new tensor's buffer fits its
// shape. An empty shape counts as one element, a zero dimension gives none.
size_t Tensor::element_count(const std::vector<int64_t>& shape) {
    size_t n = 1;
    for (int64_t d : shape) {
        if (d < 0) throw std::invalid_argument("tensor dimension must not be negative");
        n *= static_cast<size_t>(d);
    }
    return n;
}

// _shape is declared before _data, so it is already filled when element_count reads it.
Tensor::Tensor(std::vector<int64_t> shape)
    : _shape(std::move(shape)), _data(element_count(_shape), 0.0f) {}

Tensor::Tensor(std::vector<int64_t> shape, float fill)
    : _shape(std::move(shape)), _data(element_count(_shape), fill) {}

Tensor::Tensor(std::vector<int64_t> shape, NoInit) : _shape(std::move(shape)) {
    _data.resize(element_count(_shape));
}

Tensor Tensor::uninitialized(std::vector<int64_t> shape) {
    return Tensor(std::move(shape), NoInit{});
}

Tensor make_timestep_plane(float t, int h, int w) {
    return Tensor({1, 1, h, w}, t);
}

}  // namespace qex
