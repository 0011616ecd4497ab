// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/reference_ops.hpp"

#include <stdexcept>

#include <cmath>
#include <cstdint>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "core/frame_checks.hpp"

namespace qex {

namespace {

// Float to byte after clamping to [0, hi] (hi <= 255; NaN gives 0): the nearest integer, an exact
// half to the even one. Written out with floor, so that the thread's rounding mode does not
// matter; the native kernels round the same way.
inline uint8_t clamp_round(float v, float hi) {
    // The comparison is negated because NaN fails every comparison: it leaves here too and never
    // reaches the cast to int, which would be undefined for it.
    if (!(v > 0.0f)) return 0;  // negative, zero or NaN
    if (v > hi) v = hi;
    const float whole = std::floor(v);
    const float rest = v - whole;  // exact: v is below 2^8
    int n = static_cast<int>(whole);
    // For 2.5 the rest is 0.5 and the whole part even, so it stays 2; 3.5 has an odd whole part
    // and becomes 4. A value clamped to 255 has no rest, so n cannot pass 255.
    if (rest > 0.5f || (rest == 0.5f && n % 2 == 1)) ++n;
    return static_cast<uint8_t>(n);
}

}  // namespace

RgbTensor reference_preprocess(const cv::Mat& image) {
    // The loop below walks all pixels with a single index, so it needs rows without gaps between
    // them.
    const cv::Mat src = continuous_bgr(image);
    const int64_t h = src.rows;
    const int64_t w = src.cols;
    const size_t n = static_cast<size_t>(h * w);
    RgbTensor out = Tensor::uninitialized({1, 3, h, w});
    const uint8_t* px = src.ptr<uint8_t>();
    float* red = out.data();
    float* green = red + n;
    float* blue = green + n;
    for (size_t i = 0; i < n; ++i) {
        // The bytes of a pixel lie in the order blue, green, red, so offset 2 is red. A byte of 51
        // becomes 0.2.
        red[i] = static_cast<float>(px[3 * i + 2]) / 255.0f;
        green[i] = static_cast<float>(px[3 * i + 1]) / 255.0f;
        blue[i] = static_cast<float>(px[3 * i + 0]) / 255.0f;
    }
    return out;
}

cv::Mat reference_postprocess(const Tensor& tensor) {
    const PlaneView view = planes_of(tensor);
    CV_Assert(view.channels == 3);
    const int h = static_cast<int>(view.height);
    const int w = static_cast<int>(view.width);
    const size_t n = static_cast<size_t>(view.height * view.width);
    cv::Mat out(h, w, CV_8UC3);
    uint8_t* px = out.ptr<uint8_t>();
    const float* red = view.data;
    const float* green = red + n;
    const float* blue = green + n;
    for (size_t i = 0; i < n; ++i) {
        auto to_byte = [](float v) {
            if (!(v > 0.0f)) return uint8_t{0};
            if (v > 1.0f) v = 1.0f;
            // The input is at most 1 here, so the product stays within the byte range. For 0.5 it
            // is 127.5, an exact half above an odd number, and the result is 128.
            return clamp_round(v * 255.0f, 255.0f);
        };
        px[3 * i + 0] = to_byte(blue[i]);
        px[3 * i + 1] = to_byte(green[i]);
        px[3 * i + 2] = to_byte(red[i]);
    }
    return out;
}

Tensor depth_to_space_x2(const Tensor& phases) {
    const PlaneView view = planes_of(phases);
    if (view.channels != 12) throw std::invalid_argument("depth_to_space_x2: 12 phase planes are needed");
    const int64_t h = view.height;
    const int64_t w = view.width;
    Tensor out = Tensor::uninitialized({1, 3, 2 * h, 2 * w});
    for (int64_t c = 0; c < 3; ++c)
        for (int64_t y = 0; y < h; ++y)
            for (int64_t dy = 0; dy < 2; ++dy) {
                // Each colour plane of the output has 2h rows of 2w floats. With h = 2, w = 3, c =
                // 1, y = 1 and dy = 0 the row starts at (4 + 2) * 6 = 36.
                float* row = out.data() + (c * 2 * h + 2 * y + dy) * 2 * w;
                // Phase plane c * 4 + dy * 2 holds the even columns of this output row, and the
                // plane after it, h * w floats further on, the odd ones. For c = 1 and dy = 1
                // these are planes 6 and 7.
                const float* even = view.data + ((c * 4 + dy * 2) * h + y) * w;
                const float* odd = even + h * w;
                for (int64_t x = 0; x < w; ++x) {
                    row[2 * x] = even[x];
                    row[2 * x + 1] = odd[x];
                }
            }
    return out;
}

cv::Mat reference_postprocess_phases(const Tensor& phases) {
    return reference_postprocess(depth_to_space_x2(phases));
}

namespace {

// Both frames remapped along their maps (bilinear, replicated border) and blended by the mask
// (h x w floats, the weight of frame 0) in float, clamped and rounded.
cv::Mat remap_and_blend(const cv::Mat& frame0, const cv::Mat& frame1, const cv::Mat& map0_x,
                        const cv::Mat& map0_y, const cv::Mat& map1_x, const cv::Mat& map1_y,
                        const float* m, cv::Mat* disagreement = nullptr) {
    cv::Mat warped0, warped1;
    // The result has the size of the maps, not of the frame, and holds bytes, so the interpolated
    // samples are already rounded before the blend. Both warped images are newly allocated here
    // and have no row gaps, which the single index below relies on.
    cv::remap(continuous_bgr(frame0), warped0, map0_x, map0_y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::remap(continuous_bgr(frame1), warped1, map1_x, map1_y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);

    const size_t n = map0_x.total();
    cv::Mat blended(map0_x.rows, map0_x.cols, CV_8UC3);
    const uint8_t* a = warped0.ptr<uint8_t>();
    const uint8_t* b = warped1.ptr<uint8_t>();
    uint8_t* out = blended.ptr<uint8_t>();
    for (size_t i = 0; i < n; ++i) {
        const float weight0 = m[i];
        // The mask is not clamped: a value of 1.2 gives the weights 1.2 and -0.2, and only the
        // blended sample is limited to a byte.
        const float weight1 = 1.0f - weight0;
        for (size_t c = 0; c < 3; ++c) {
            const float v = static_cast<float>(a[3 * i + c]) * weight0 +
                            static_cast<float>(b[3 * i + c]) * weight1;
            out[3 * i + c] = clamp_round(v, 255.0f);
        }
    }
    if (disagreement != nullptr) {
        // A matrix that already has this size and type keeps its buffer, so a caller that reuses
        // one saves the allocation.
        disagreement->create(map0_x.rows, map0_x.cols, CV_8UC1);
        uint8_t* d = disagreement->ptr<uint8_t>();
        for (size_t i = 0; i < n; ++i) {
            float apart = 0.0f;
            for (size_t c = 0; c < 3; ++c)
                apart += std::fabs(static_cast<float>(a[3 * i + c]) - static_cast<float>(b[3 * i + c]));
            // The sum over three channels can reach 765 and saturates: differences of 100, 100 and
            // 90 add up to 290 and are stored as 255.
            d[i] = clamp_round(apart, 255.0f);
        }
    }
    return blended;
}

// One h x w float plane of a tensor, viewed without a copy.
cv::Mat plane_view(const Tensor& t, size_t plane, cv::Size size) {
    const size_t n = static_cast<size_t>(size.area());
    // The Mat does not own this memory, so the tensor must outlive it. The const_cast is there
    // because the constructor takes a mutable pointer; the callers only read through the view.
    return cv::Mat(size, CV_32F, const_cast<float*>(t.data() + plane * n));
}

}  // namespace

cv::Mat reference_warp(const cv::Mat& lr0, const cv::Mat& lr1, const FlowField& flow,
                       const BlendMask& mask, cv::Size output_size) {
    const cv::Size size = checked_warp_size(lr0, lr1, flow, mask);
    const int h = size.height;
    const int w = size.width;
    const size_t n = static_cast<size_t>(h) * static_cast<size_t>(w);

    cv::Mat map0_x(h, w, CV_32F), map0_y(h, w, CV_32F), map1_x(h, w, CV_32F), map1_y(h, w, CV_32F);
    const float* f = flow.data();
    for (int y = 0; y < h; ++y) {
        float* m0x = map0_x.ptr<float>(y);
        float* m0y = map0_y.ptr<float>(y);
        float* m1x = map1_x.ptr<float>(y);
        float* m1y = map1_y.ptr<float>(y);
        for (int x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y) * w + x;
            // Maps hold absolute source positions, so each displacement is added to the output
            // pixel's own coordinate: 1.5 at x = 10 reads the source at 11.5. Planes 0 and 1 move
            // lr0, planes 2 and 3 move lr1.
            m0x[x] = static_cast<float>(x) + f[i];
            m0y[x] = static_cast<float>(y) + f[n + i];
            m1x[x] = static_cast<float>(x) + f[2 * n + i];
            m1y[x] = static_cast<float>(y) + f[3 * n + i];
        }
    }
    const cv::Mat blended = remap_and_blend(lr0, lr1, map0_x, map0_y, map1_x, map1_y, mask.data());
    cv::Mat result;
    // The factors of 0 make resize derive the scale from output_size, which therefore must not be
    // empty.
    cv::resize(blended, result, output_size, 0, 0, cv::INTER_CUBIC);
    return result;
}

// The flow is enlarged instead of the finished picture, so the frames are sampled at their own
// resolution. In reference_warp the blend itself is resized.
cv::Mat reference_warp_full(const cv::Mat& frame0, const cv::Mat& frame1, const FlowField& flow,
                            const BlendMask& mask, cv::Mat* disagreement) {
    const cv::Size flow_size = checked_warp_full_size(frame0, frame1, flow, mask);
    const cv::Size size = frame0.size();
    // Displacements are counted in flow pixels and must grow with the picture: a frame 1920 wide
    // with a flow 640 wide gives 3, so a shift of 2 becomes 6.
    const float scale_x = static_cast<float>(static_cast<double>(size.width) / flow_size.width);
    const float scale_y = static_cast<float>(static_cast<double>(size.height) / flow_size.height);

    // Planes 0 and 2 are horizontal displacements, 1 and 3 vertical ones.
    cv::Mat maps[4];
    for (size_t p = 0; p < 4; ++p) {
        // Resizing interpolates between displacements but leaves them in flow pixels; the loop
        // below scales them and makes them absolute positions for remap.
        cv::resize(plane_view(flow, p, flow_size), maps[p], size, 0, 0, cv::INTER_LINEAR);
        const float scale = p % 2 == 0 ? scale_x : scale_y;
        for (int y = 0; y < size.height; ++y) {
            float* row = maps[p].ptr<float>(y);
            for (int x = 0; x < size.width; ++x)
                row[x] = static_cast<float>(p % 2 == 0 ? x : y) + row[x] * scale;
        }
    }
    cv::Mat big_mask;
    // The weights have no unit and need no scaling. The newly allocated result has no row gaps, so
    // remap_and_blend can read it through one pointer.
    cv::resize(plane_view(mask, 0, flow_size), big_mask, size, 0, 0, cv::INTER_LINEAR);
    return remap_and_blend(frame0, frame1, maps[0], maps[1], maps[2], maps[3], big_mask.ptr<float>(), disagreement);
}

bool same_pixels(const cv::Mat& img0, const cv::Mat& img1) {
    if (img0.size != img1.size || img0.type() != img1.type()) return false;
    // Two empty images of equal size and type count as the same, and their data pointers never
    // reach memcmp.
    if (img0.empty()) return true;
    // Only the bytes of the pixels themselves are compared. A region cut from a larger image has
    // other pixels between its rows, so it goes row by row below, while two continuous images need
    // just one comparison.
    const size_t row_bytes = static_cast<size_t>(img0.cols) * img0.elemSize();
    if (img0.isContinuous() && img1.isContinuous())
        return std::memcmp(img0.data, img1.data, row_bytes * static_cast<size_t>(img0.rows)) == 0;
    for (int y = 0; y < img0.rows; ++y)
        if (std::memcmp(img0.ptr(y), img1.ptr(y), row_bytes) != 0) return false;
    return true;
}

bool reference_dedup(const cv::Mat& img0, const cv::Mat& img1, int stride, int threshold,
                     double change_fraction) {
    CV_Assert(img0.type() == CV_8UC3 && img1.type() == CV_8UC3 && img0.size == img1.size);
    if (stride <= 0) stride = 8;  // as the native library reads it
    int64_t samples = 0;
    int64_t changed = 0;
    for (int y = 0; y < img0.rows; y += stride) {
        const uint8_t* p0 = img0.ptr<uint8_t>(y);
        const uint8_t* p1 = img1.ptr<uint8_t>(y);
        for (int x = 0; x < img0.cols; x += stride) {
            ++samples;
            for (int c = 0; c < 3; ++c) {
                const int16_t diff = static_cast<int16_t>(static_cast<int16_t>(p0[3 * x + c]) -
                                                          static_cast<int16_t>(p1[3 * x + c]));
                // One channel beyond the threshold is enough, and leaving the loop keeps a pixel
                // from being counted once per channel.
                if (std::abs(diff) > threshold) {
                    ++changed;
                    break;
                }
            }
        }
    }
    // With no samples the fraction is 0/0, not a number, and the comparison below is false. The
    // native library receives the fraction in single precision: compare with that same value.
    const double fraction = static_cast<double>(changed) / static_cast<double>(samples);
    // The comparison is strict. A 1920 x 1080 image at stride 8 has 240 * 135 = 32400 samples, so
    // with a fraction of 0.01 a count of 323 changed samples is a duplicate and 324 is not.
    return fraction < static_cast<double>(static_cast<float>(change_fraction));
}

}  // namespace qex
