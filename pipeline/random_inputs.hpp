// Random inputs for warm-ups and diagnostics, drawn afresh on every call from a generator seeded
// by the system (no fixed seed): images uniform 0 ... 254 per sample, tensors and masks uniform
// in [0, 1), flows standard normal times 2.
#pragma once

#include <cstdint>
#include <vector>

#include "core/frame_types.hpp"

namespace qex {

cv::Mat random_image(int h, int w);
Tensor random_uniform_tensor(std::vector<int64_t> shape);
// A 1 x 4 x h x w FlowField.
FlowField random_flow(int h, int w);
// A 1 x 1 x h x w BlendMask.
BlendMask random_mask(int h, int w);

}  // namespace qex
