// SPDX-License-Identifier: GPL-3.0-or-later
// The numbers a model file carries, checked before the runtime runs it: a weight that is NaN or
// infinite makes every output NaN (a black frame every time, while the run itself succeeds),
// so such a file is refused when it is loaded, and an output that is not finite fails its run.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qex {

// The largest model file read: the program's models are a few MiB.
constexpr std::size_t MODEL_FILE_LIMIT_BYTES = std::size_t(256) << 20;

// What is wrong with the numbers stored in the ONNX model `bytes` (its initializers, the
// tensors and float values of node attributes, in every subgraph and function), first found:
// 'initializer "w" holds NaN', 'node "n" attribute "alpha" holds an infinity', or 'initializer
// "w" keeps its data in another file' (which the runtime would read from beside the model).
// nullopt when every number is finite. Bytes that are no protobuf message give nullopt too:
// the runtime refuses them with its own words.
std::optional<std::string> model_number_problem(std::string_view bytes);

// The index of the first value of `values` that is NaN or infinite, or `count`.
std::size_t first_non_finite(const float* values, std::size_t count);

// A run whose output holds a NaN or an infinity. what(): "<file> gave a value that is not a
// number (NaN or infinity) in its output \"<name>\"".
class NonFiniteOutputError : public std::runtime_error {
public:
    NonFiniteOutputError(const std::string& file, const std::string& output);
};

}  // namespace qex
