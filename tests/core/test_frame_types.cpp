// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include "platform/process.hpp"

#include "core/base_dir.hpp"
#include "core/frame_types.hpp"

namespace qex {
namespace {

// Checks the tensor type's shape, size, fill and refusal of bad dimensions, and that paths are
// built from the executable's own directory.
TEST(FrameTypes, TimestepPlaneHoldsTheValueEverywhere) {
    const Tensor plane = make_timestep_plane(0.5f);
    ASSERT_EQ(plane.shape(), (std::vector<int64_t>{1, 1, FLOW_H, FLOW_W}));
    // 1 x 1 x 192 x 320 = 61440 elements.
    ASSERT_EQ(plane.size(), 61440u);
    for (size_t i = 0; i < plane.size(); ++i) ASSERT_EQ(plane[i], 0.5f) << i;
}

TEST(FrameTypes, TensorShapesAndFill) {
    const Tensor zero({2, 3});
    EXPECT_EQ(zero.size(), 6u);
    EXPECT_EQ(zero.rank(), 2u);
    for (size_t i = 0; i < zero.size(); ++i) EXPECT_EQ(zero[i], 0.0f);
    // Only the size is checked, 3 x 270 x 480 = 388800, since the contents are unspecified.
    EXPECT_EQ(Tensor::uninitialized({1, 3, 270, 480}).size(), 388800u);
    // A zero dimension is allowed and gives no elements; a negative one throws.
    EXPECT_TRUE(Tensor({0, 4}).empty());
    EXPECT_THROW(Tensor({-1, 4}), std::invalid_argument);
}

TEST(FrameTypes, BaseDirectoryIsTheExecutablesDirectory) {
    // The test binaries live next to the program, so the models directory is found there.
    ASSERT_TRUE(executable_path());
    EXPECT_TRUE(std::filesystem::exists(base_directory() / executable_path()->filename()));
    EXPECT_EQ(base_path(ESPCN_ONNX), (base_directory() / "models" / "espcn_x2_apex.onnx").string());
}

}  // namespace
}  // namespace qex
