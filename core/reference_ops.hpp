// SPDX-License-Identifier: GPL-3.0-or-later
// The behavioural definition of the four per-pixel operations, written with OpenCV. They are the
// fallback whenever the native library is absent and the yardstick the native kernels are tested
// against. Stateless; safe on any thread; inputs are never modified.
#pragma once

#include "core/frame_types.hpp"

namespace qex {

// BGR image H x W -> 1 x 3 x H x W tensor, red plane first, each sample divided by 255 in float.
RgbTensor reference_preprocess(const cv::Mat& image);

// Every float -> byte conversion here (postprocess and the warps' blend) clamps, then rounds to
// the nearest integer with an exact half going to the even one, whatever the thread's rounding
// mode: no truncation bias, no bias at the halves a 0.5 blend hits. The native kernels round
// the same way on their vector bodies and their scalar tails, so both paths give the same bytes.

// 1 x 3 x H x W or 3 x H x W tensor -> BGR image; clamp to [0, 1] (NaN gives 0), x255, round.
cv::Mat reference_postprocess(const Tensor& tensor);

// The upscaler's phase planes 1 x 12 x h x w (or 12 x h x w) -> the picture 1 x 3 x 2h x 2w:
// DepthToSpace with block 2 in CRD order, channel c * 4 + dy * 2 + dx -> colour c of pixel
// (2y + dy, 2x + dx). Values are moved, never changed.
Tensor depth_to_space_x2(const Tensor& phases);

// reference_postprocess of depth_to_space_x2(phases): the BGR image 2h x 2w.
cv::Mat reference_postprocess_phases(const Tensor& phases);

// Warp lr0 and lr1 (h x w) along the flow with remap (bilinear, replicated border), blend by the
// mask in float, clamp and round, then resize to output_size with INTER_CUBIC (always).
cv::Mat reference_warp(const cv::Mat& lr0, const cv::Mat& lr1, const FlowField& flow,
                       const BlendMask& mask, cv::Size output_size);

// Warp frame0 and frame1 (H x W, any size) along a flow and mask of the flow's size h x w: each
// flow plane and the mask are enlarged to H x W with INTER_LINEAR, the horizontal displacements
// multiplied by W / w and the vertical ones by H / h (single precision), then both frames are
// remapped and blended as in reference_warp, with no final resize. Returns an H x W image.
// With `disagreement`, also how far apart the two remapped frames are per pixel: the sum of
// their absolute differences over the channels, clamped and rounded (CV_8UC1, H x W).
cv::Mat reference_warp_full(const cv::Mat& frame0, const cv::Mat& frame1, const FlowField& flow,
                            const BlendMask& mask, cv::Mat* disagreement = nullptr);

// True when the two images have the same size and type and every sample is equal: a frame whose
// pixels did not change. The duplicate filter's rule; the same answer on every FrameCore.
bool same_pixels(const cv::Mat& img0, const cv::Mat& img1);

// True when fewer than change_fraction (rounded to single precision) of the sampled pixels (every
// stride-th row and column; a stride of 0 or less means 8) differ by more than threshold in any
// channel. Images without samples are never duplicates. The native library answers the same.
bool reference_dedup(const cv::Mat& img0, const cv::Mat& img1, int stride = 8, int threshold = 5,
                     double change_fraction = 0.01);

}  // namespace qex
