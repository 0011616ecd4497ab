// Random inputs for the companion programs, drawn afresh on every run: images with uniform
// samples 0 ... 254, tensors uniform in [0, high) or normal with mean 0.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "core/frame_types.hpp"

namespace qex {

cv::Mat random_image(int h, int w, cv::RNG& rng);
Tensor random_uniform_tensor(std::vector<int64_t> shape, double high, cv::RNG& rng);
Tensor random_normal_tensor(std::vector<int64_t> shape, double sigma, cv::RNG& rng);

}  // namespace qex
