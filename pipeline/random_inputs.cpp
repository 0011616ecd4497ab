/*
 * Fills images and float tensors with random values, all drawn from one generator per thread, so
 * concurrent callers share no state and need no lock.
 */
#include "pipeline/random_inputs.hpp"

#include <random>
#include <utility>

namespace qex {

namespace {

std::mt19937& generator() {
    static thread_local std::mt19937 rng{std::random_device{}()};
    return rng;
}

template <class Distribution>
Tensor random_tensor(std::vector<int64_t> shape, Distribution dist, float scale) {
    // Starts without defined contents; the loop below writes each element.
    Tensor t = Tensor::uninitialized(std::move(shape));
    auto& rng = generator();
    for (size_t i = 0; i < t.size(); ++i) t[i] = dist(rng) * scale;
    return t;
}

}  // namespace

cv::Mat random_image(int h, int w) {
    cv::Mat image(h, w, CV_8UC3);
    std::uniform_int_distribution<int> dist(0, 254);
    auto& rng = generator();
    // One flat index over all three channels works because a freshly allocated cv::Mat has no
    // padding between rows.
    for (size_t i = 0; i < image.total() * 3; ++i) image.data[i] = static_cast<uint8_t>(dist(rng));
    return image;
}

Tensor random_uniform_tensor(std::vector<int64_t> shape) {
    return random_tensor(std::move(shape), std::uniform_real_distribution<float>(0.0f, 1.0f), 1.0f);
}

FlowField random_flow(int h, int w) {
    return random_tensor({1, 4, h, w}, std::normal_distribution<float>(0.0f, 1.0f), 2.0f);
}

BlendMask random_mask(int h, int w) {
    return random_uniform_tensor({1, 1, h, w});
}

}  // namespace qex
