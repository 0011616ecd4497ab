// SPDX-License-Identifier: GPL-3.0-or-later
// Frame formats, fixed resolutions and model file names shared by every pipeline.
//
// Images are cv::Mat CV_8UC3 (blue, green, red interleaved), continuous. Tensors are contiguous
// float32 buffers with a shape (NCHW). Anything handed between threads is held through a
// std::shared_ptr<const ...> and never modified after it is published.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "native/qex_turbo_core.h"
#include "platform/dynamic_library.hpp"

namespace qex {

// Flow model input/output and the low-resolution frames that are warped (the native library's
// default flow size, defined once in its header).
inline constexpr int FLOW_W = QEX_TURBO_DEFAULT_FLOW_W;
inline constexpr int FLOW_H = QEX_TURBO_DEFAULT_FLOW_H;
// Upscaler model input.
inline constexpr int UPSCALE_IN_W = 480;
inline constexpr int UPSCALE_IN_H = 270;
// Upscaler model output: upscaled real frames and generated frames.
inline constexpr int UPSCALE_OUT_W = 960;
inline constexpr int UPSCALE_OUT_H = 540;
// Nominal display target; the comparison panel has this size.
inline constexpr int TARGET_W = 1920;
inline constexpr int TARGET_H = 1080;

// Model files, relative to the base directory.
inline constexpr const char* ESPCN_ONNX = "models/espcn_x2_apex.onnx";
inline constexpr const char* RIFE_FLOW_ONNX = "models/rife_nano_s_flow_320x192.onnx";
// The hybrid flow's refinement of DIS optical flow (see core/flow_hybrid.hpp).
inline constexpr const char* FLOW_REFINE_ONNX = "models/flow_refine_320x192.onnx";
// The upscaler's phase form, derived from ESPCN_ONNX (see core/upscaler.hpp).
inline constexpr const char* ESPCN_PHASES_ONNX = "models/espcn_x2_apex_phases.onnx";
// The phase form with its height and width free, for frames at the game's own size (see
// tools/models/derive_phase_upscaler.py).
inline constexpr const char* ESPCN_ANYSIZE_ONNX = "models/espcn_x2_apex_phases_anysize.onnx";
// The lite upscaler for the CPU at the game's own size: a smaller network of the same form
// (trained for 960 x 540 games on 1920 x 1080 screens), its plain file and its any-size phase
// form, derived like the full network's.
inline constexpr const char* ESPCN_LITE_ONNX = "models/espcn_x2_lite.onnx";
inline constexpr const char* ESPCN_LITE_ANYSIZE_ONNX = "models/espcn_x2_lite_phases_anysize.onnx";

// The native library's file name in the base directory.
inline constexpr const char* TURBO_LIBRARY_FILE = QEX_SHARED_LIBRARY_NAME("qex_turbo_core");

// Leaves elements default-initialised (for float: unset) when a vector grows, so buffers that a
// kernel or the runtime fills completely are not zeroed first.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    using std::allocator<T>::allocator;
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// A contiguous float32 tensor with its shape (outermost dimension first).
class Tensor {
public:
    Tensor() = default;
    explicit Tensor(std::vector<int64_t> shape);              // zero-filled
    Tensor(std::vector<int64_t> shape, float fill);
    static Tensor uninitialized(std::vector<int64_t> shape);  // contents unspecified

    const std::vector<int64_t>& shape() const { return _shape; }
    int64_t dim(size_t i) const { return _shape.at(i); }
    size_t rank() const { return _shape.size(); }
    size_t size() const { return _data.size(); }
    bool empty() const { return _data.empty(); }

    float* data() { return _data.data(); }
    const float* data() const { return _data.data(); }
    float& operator[](size_t i) { return _data[i]; }
    float operator[](size_t i) const { return _data[i]; }

    // Element count implied by a shape.
    static size_t element_count(const std::vector<int64_t>& shape);

private:
    struct NoInit {};
    Tensor(std::vector<int64_t> shape, NoInit);

    std::vector<int64_t> _shape;
    std::vector<float, DefaultInitAllocator<float>> _data;
};

// Semantic names for the tensors of the processing chain.
using RgbTensor = Tensor;   // 1 x 3 x H x W, planar red, green, blue, [0, 1] when made from an image
using FlowField = Tensor;   // 1 x 4 x H x W, backward displacements for frame 0 (planes 0-1) and 1 (2-3)
using BlendMask = Tensor;   // 1 x 1 x H x W, weight of warped frame 0

using ImageHandle = std::shared_ptr<const cv::Mat>;
using TensorHandle = std::shared_ptr<const Tensor>;

// A 1 x 1 x h x w plane in which every element is t (the flow model's third input).
Tensor make_timestep_plane(float t, int h = FLOW_H, int w = FLOW_W);

}  // namespace qex
