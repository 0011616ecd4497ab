// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/random_inputs.hpp"

#include <random>
#include <utility>

namespace qex {

namespace {

// Fills images and float tensors with random samples from OpenCV's generator. The tensor functions
// all end in random_tensor, which allocates uninitialised storage and lets the generator write
// every element in place; flows and masks only fix a shape and a distribution on top. The
// overloads without a generator use one that belongs to the calling thread.
constexpr double FLOW_SIGMA = 2.0;

cv::RNG& thread_generator() {
    // Two 32-bit draws form one 64-bit seed on a thread's first call; later calls continue the
    // same sequence.
    static thread_local cv::RNG rng{(uint64_t(std::random_device{}()) << 32) | std::random_device{}()};
    return rng;
}

Tensor random_tensor(std::vector<int64_t> shape, int distribution, double a, double b, cv::RNG& rng) {
    Tensor t = Tensor::uninitialized(std::move(shape));
    // A one-row header over the tensor's own memory, so fill writes straight into t. The element
    // count has to fit in an int.
    cv::Mat view(1, int(t.size()), CV_32F, t.data());
    rng.fill(view, distribution, a, b);
    return t;
}

}  // namespace

cv::Mat random_image(int h, int w, cv::RNG& rng) {
    cv::Mat image(h, w, CV_8UC3);
    rng.fill(image, cv::RNG::UNIFORM, 0, 255);  // upper bound excluded: 0 ... 254
    return image;
}

Tensor random_uniform_tensor(std::vector<int64_t> shape, double high, cv::RNG& rng) {
    return random_tensor(std::move(shape), cv::RNG::UNIFORM, 0.0, high, rng);
}

Tensor random_normal_tensor(std::vector<int64_t> shape, double sigma, cv::RNG& rng) {
    return random_tensor(std::move(shape), cv::RNG::NORMAL, 0.0, sigma, rng);
}

FlowField random_flow(int h, int w, cv::RNG& rng) {
    return random_normal_tensor({1, 4, h, w}, FLOW_SIGMA, rng);
}

BlendMask random_mask(int h, int w, cv::RNG& rng) {
    return random_uniform_tensor({1, 1, h, w}, 1.0, rng);
}

cv::Mat random_image(int h, int w) { return random_image(h, w, thread_generator()); }

Tensor random_uniform_tensor(std::vector<int64_t> shape) {
    return random_uniform_tensor(std::move(shape), 1.0, thread_generator());
}

FlowField random_flow(int h, int w) { return random_flow(h, w, thread_generator()); }

BlendMask random_mask(int h, int w) { return random_mask(h, w, thread_generator()); }

}  // namespace qex
