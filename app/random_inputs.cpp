/*
 * Fills new images and tensors from the caller's generator, whose state moves on with each call,
 * so the order of calls decides the values.
 */
#include "app/random_inputs.hpp"

namespace qex {

namespace {

Tensor random_tensor(std::vector<int64_t> shape, int distribution, double a, double b, cv::RNG& rng) {
    Tensor t(std::move(shape));
    // A one-row view over the tensor's own floats, so the fill writes into t whatever its shape.
    cv::Mat view(1, int(t.size()), CV_32F, t.data());
    rng.fill(view, distribution, a, b);
    return t;
}

}  // namespace

cv::Mat random_image(int h, int w, cv::RNG& rng) {
    cv::Mat image(h, w, CV_8UC3);
    rng.fill(image, cv::RNG::UNIFORM, 0, 255);
    return image;
}

Tensor random_uniform_tensor(std::vector<int64_t> shape, double high, cv::RNG& rng) {
    return random_tensor(std::move(shape), cv::RNG::UNIFORM, 0.0, high, rng);
}

Tensor random_normal_tensor(std::vector<int64_t> shape, double sigma, cv::RNG& rng) {
    return random_tensor(std::move(shape), cv::RNG::NORMAL, 0.0, sigma, rng);
}

}  // namespace qex
