// SPDX-License-Identifier: GPL-3.0-or-later
// Random inputs for warm-ups, diagnostics, the companion programs and tests: images with uniform
// samples 0 ... 254, tensors uniform in [0, high) or normal with mean 0, flows normal with
// standard deviation 2, masks uniform in [0, 1). Each comes in two forms: from a generator the
// caller owns (seed it for repeatable inputs), or from this thread's own generator, seeded by the
// system once (fresh inputs on every call).
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "core/frame_types.hpp"

namespace qex {

cv::Mat random_image(int h, int w, cv::RNG& rng);
Tensor random_uniform_tensor(std::vector<int64_t> shape, double high, cv::RNG& rng);
Tensor random_normal_tensor(std::vector<int64_t> shape, double sigma, cv::RNG& rng);
// A 1 x 4 x h x w FlowField.
FlowField random_flow(int h, int w, cv::RNG& rng);
// A 1 x 1 x h x w BlendMask.
BlendMask random_mask(int h, int w, cv::RNG& rng);

cv::Mat random_image(int h, int w);
// Uniform in [0, 1).
Tensor random_uniform_tensor(std::vector<int64_t> shape);
FlowField random_flow(int h, int w);
BlendMask random_mask(int h, int w);

}  // namespace qex
