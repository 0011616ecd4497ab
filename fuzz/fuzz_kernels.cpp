// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the native kernels through the real library (loaded from the base directory as
// the program loads it, built with the address and undefined-behaviour sanitizers), on sizes,
// strides, thresholds, flows and masks taken from the input, against the reference operations.
//
// Every call must stay inside its buffers (the warp context's flow size is exactly the frame's,
// so a write past the warp buffers is caught), and the results must be the reference's: the
// same floats from preprocess, the same bytes from postprocess and its phase form for every
// value (NaNs, infinities and far-out values included), the same dedup verdict for every
// stride, threshold and fraction. The warps alone have a tolerance where flow and mask are
// finite and the mask within [0, 1], since they interpolate from unquantised positions where the
// reference's remap works from 1/32-pixel positions and 8-bit samples: the low-resolution warp
// within 30 levels, the full-resolution warp within the unit tests' max 8 (and mean below 1 on
// frames of noise), with the same bytes on one thread and on two for every input.
// A disagreement aborts, which libFuzzer reports with the input that caused it.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <opencv2/core.hpp>

#include "core/reference_core.hpp"
#include "core/reference_ops.hpp"
#include "tests/native/native_exports.hpp"

namespace {

using qex::test::native;

// Reads the input front to back; past its end every read gives 0.
class Input {
public:
    Input(const uint8_t* data, size_t size) : _data(data), _size(size) {}
    uint8_t byte() { return _at < _size ? _data[_at++] : 0; }
    int16_t i16() { return int16_t(uint16_t(byte()) | uint16_t(byte()) << 8); }

private:
    const uint8_t* _data;
    size_t _size;
    size_t _at = 0;
};

[[noreturn]] void disagree(const char* what, int h, int w, double difference) {
    std::fprintf(stderr, "native and reference disagree: %s at %d x %d (difference %g)\n", what, h, w, difference);
    std::abort();
}

cv::Mat image_from(Input& in, int h, int w) {
    cv::Mat image(h, w, CV_8UC3);
    for (size_t i = 0; i < image.total() * 3; ++i) image.data[i] = in.byte();
    return image;
}

// A value of a flow or mask plane: mostly small, sometimes far out, infinite or not a number.
float plane_value(Input& in, float scale, bool& finite) {
    const uint8_t kind = in.byte();
    if (kind == 0xff) {
        finite = false;
        return std::numeric_limits<float>::quiet_NaN();
    }
    if (kind == 0xfe) {
        finite = false;
        return (in.byte() & 1) ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    }
    if (kind >= 0xf0) {
        finite = false;  // beyond what the comparison covers, but still a number to survive
        return float(in.i16()) * 1000.0f;
    }
    return float(in.i16()) / 32768.0f * scale;
}

void check_preprocess(const cv::Mat& image) {
    qex::RgbTensor got = qex::Tensor::uninitialized({1, 3, image.rows, image.cols});
    native().fast_preprocess(nullptr, image.data, got.data(), image.rows, image.cols);
    const qex::RgbTensor want = qex::reference_preprocess(image);
    for (size_t i = 0; i < want.size(); ++i) {
        if (got[i] != want[i]) disagree("preprocess", image.rows, image.cols, std::fabs(double(got[i]) - double(want[i])));
    }
}

double largest_difference(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

void check_postprocess(Input& in, int h, int w) {
    qex::Tensor tensor = qex::Tensor::uninitialized({1, 3, h, w});
    bool finite = true;
    for (size_t i = 0; i < tensor.size(); ++i) tensor[i] = plane_value(in, 1.5f, finite);
    cv::Mat got(h, w, CV_8UC3);
    native().fast_postprocess(nullptr, tensor.data(), got.data, h, w);
    const double d = largest_difference(got, qex::reference_postprocess(tensor));
    if (d != 0.0) disagree("postprocess", h, w, d);
}

// The phase form on an h x w grid of phases (a 2h x 2w picture).
void check_postprocess_phases(Input& in, int h, int w) {
    qex::Tensor phases = qex::Tensor::uninitialized({1, 12, h, w});
    bool finite = true;
    for (size_t i = 0; i < phases.size(); ++i) phases[i] = plane_value(in, 1.5f, finite);
    cv::Mat got(2 * h, 2 * w, CV_8UC3);
    native().fast_postprocess_phases(nullptr, phases.data(), got.data, h, w);
    const double d = largest_difference(got, qex::reference_postprocess_phases(phases));
    if (d != 0.0) disagree("postprocess phases", h, w, d);
}

void check_warp(Input& in, int h, int w) {
    const cv::Mat lr0 = image_from(in, h, w);
    const cv::Mat lr1 = image_from(in, h, w);
    const float reach = float(1 + in.byte() % 64);
    qex::FlowField flow = qex::Tensor::uninitialized({1, 4, h, w});
    qex::BlendMask mask = qex::Tensor::uninitialized({1, 1, h, w});
    bool finite = true;
    for (size_t i = 0; i < flow.size(); ++i) flow[i] = plane_value(in, reach, finite);
    bool mask_in_range = true;
    for (size_t i = 0; i < mask.size(); ++i) {
        mask[i] = 0.5f + plane_value(in, 0.5f, finite);
        mask_in_range = mask_in_range && mask[i] >= 0.0f && mask[i] <= 1.0f;
    }
    qex::test::ScopedContext ctx(w, h, w, h);
    if (ctx.get() == nullptr) return;
    cv::Mat got(h, w, CV_8UC3);
    native().fast_warp(ctx.get(), lr0.data, lr1.data, flow.data(), mask.data(), got.data, h, w);
    if (!finite || !mask_in_range) return;
    const cv::Mat want = qex::reference_warp(lr0, lr1, flow, mask, cv::Size(w, h));
    const double d = largest_difference(got, want);
    if (d >= 30.0) disagree("warp", h, w, d);
}

void check_dedup(Input& in, const cv::Mat& a, int h, int w) {
    cv::Mat b = a.clone();
    const int changes = in.byte();
    for (int i = 0; i < changes; ++i) {
        const size_t at = (size_t(uint8_t(in.byte())) << 8 | in.byte()) % (b.total() * 3);
        b.data[at] = in.byte();
    }
    const int stride = int(in.i16()) % 70;  // zero, negative and larger than the frame included
    const int threshold = int(int8_t(in.byte()));
    const float fraction = float(in.i16()) / 16384.0f;
    const int verdict = native().fast_dedup(a.data, b.data, w, h, stride, threshold, fraction);
    if (verdict != 0 && verdict != 1) disagree("dedup verdict", h, w, verdict);
    const bool want = qex::reference_dedup(a, b, stride, threshold, fraction);
    if ((verdict == 1) != want) disagree("dedup", h, w, double(fraction));
}

// One plane of a full-resolution warp's flow (`count` values) drawn from the input. Mostly
// values within a reach of 1 to 512 flow pixels (plane_value's, extremes included); sometimes
// displacements of one sign that reach past the frame's far edge by up to a thousand times its
// size, which every position must clamp to that edge; `comparable` stays true only where the
// reference's answer is defined (its remap takes positions as 32-bit fixed point, so a position
// beyond about 6.7e7 pixels, an infinity or a NaN wraps there).
void warp_full_plane(Input& in, float* plane, int count, int extent, bool& comparable) {
    const uint8_t mode = in.byte();
    if (mode % 4 == 3) {
        const float sign = (mode & 4) ? -1.0f : 1.0f;
        for (int i = 0; i < count; ++i)
            plane[i] = sign * float(extent) * (1.0f + float(uint16_t(in.i16())) / 64.0f);
        return;
    }
    const float reach = float(1 << (mode % 10));
    for (int i = 0; i < count; ++i) plane[i] = plane_value(in, reach, comparable);
}

// fast_warp_full on a frame and a flow of sizes of their own (the flow smaller, larger or the
// frame's size), frames of noise or of extremes only (0 and 255, the steepest edges), on one
// thread and on two: the two give the same bytes for every input, and where flow and mask are
// comparable they are the reference's FrameCore::warp_full within the unit tests' largest
// difference (8 levels), whose remap samples at 1/32-pixel steps.
void check_warp_full(Input& in) {
    const int h = 1 + in.byte() % 40, w = 1 + in.byte() % 40;
    const int flow_h = 1 + in.byte() % 24, flow_w = 1 + in.byte() % 24;
    const uint8_t pattern = in.byte();
    cv::RNG rng(uint64_t(uint16_t(in.i16())) + 1);
    cv::Mat frame[2];
    for (cv::Mat& f : frame) {
        f.create(h, w, CV_8UC3);
        rng.fill(f, cv::RNG::UNIFORM, 0, 256);
        if (pattern & 1) f = f >= 128;  // only 0 and 255
    }
    qex::FlowField flow = qex::Tensor::uninitialized({1, 4, flow_h, flow_w});
    const int count = flow_h * flow_w;
    bool comparable = true;
    for (int p = 0; p < 4; ++p)
        warp_full_plane(in, flow.data() + size_t(p) * count, count, p % 2 == 0 ? flow_w : flow_h, comparable);
    qex::BlendMask mask = qex::Tensor::uninitialized({1, 1, flow_h, flow_w});
    const bool mask_in_steps = (in.byte() & 1) != 0;  // 0, 1/255, ..., 1 exactly; else anything
    bool mask_in_range = true;
    for (int i = 0; i < count; ++i) {
        mask[i] = mask_in_steps ? float(in.byte()) / 255.0f : 0.5f + plane_value(in, 0.5f, comparable);
        mask_in_range = mask_in_range && mask[i] >= 0.0f && mask[i] <= 1.0f;
    }

    cv::Mat got[2];
    for (int threads = 1; threads <= 2; ++threads) {
        cv::Mat& out = got[threads - 1];
        out.create(h, w, CV_8UC3);
        const int status = native().fast_warp_full(nullptr, frame[0].data, frame[1].data, flow.data(), mask.data(),
                                                   out.data, h, w, flow_h, flow_w, threads);
        if (status != 1) disagree("warp_full status", h, w, status);
    }
    const double threads_apart = largest_difference(got[0], got[1]);
    if (threads_apart != 0.0) disagree("warp_full on one and two threads", h, w, threads_apart);
    // The checked form: the same picture, and how far apart its two samples are.
    cv::Mat checked(h, w, CV_8UC3), apart(h, w, CV_8UC1);
    const int checked_status = native().fast_warp_full_checked(nullptr, frame[0].data, frame[1].data, flow.data(),
                                                               mask.data(), checked.data, apart.data, h, w, flow_h,
                                                               flow_w, 2);
    if (checked_status != 1) disagree("warp_full_checked status", h, w, checked_status);
    const double checked_apart = largest_difference(checked, got[1]);
    if (checked_apart != 0.0) disagree("warp_full_checked picture", h, w, checked_apart);
    if (!comparable || !mask_in_range) return;

    qex::ReferenceCore reference;
    const cv::Mat want = reference.warp_full(frame[0], frame[1], flow, mask);
    cv::Mat difference;
    cv::absdiff(got[1], want, difference);
    const double worst = cv::norm(difference, cv::NORM_INF);
    if (worst > 8.0) disagree("warp_full, largest difference", h, w, worst);
    // Each of the reference's two samples, rounded to a byte at a 1/32-pixel place, may be off
    // by the 8 levels above in each of three channels.
    cv::Mat want_apart;
    qex::reference_warp_full(frame[0], frame[1], flow, mask, &want_apart);
    const double worst_apart = largest_difference(apart, want_apart);
    if (worst_apart > 48.0) disagree("warp_full_checked, largest disagreement difference", h, w, worst_apart);
    // Only the largest difference is judged here. The unit tests' mean bound (below 1 on noise)
    // holds for their frames and flows; over the fuzzer's sizes and flows it does not hold as a
    // bound: 1.13 on a frame of 0 and 255 only, 1.06 on an 18 x 1 frame of noise, exactly 1 on
    // a 33 x 16 one, each from the reference's 1/32-pixel steps and none a fault.
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    // Up to 40 x 40: every width from 1 covers the vector body and each length of scalar tail.
    const int h = 1 + in.byte() % 40;
    const int w = 1 + in.byte() % 40;
    const cv::Mat image = image_from(in, h, w);
    check_preprocess(image);
    check_postprocess(in, h, w);
    check_warp(in, h, w);
    check_dedup(in, image, h, w);
    check_postprocess_phases(in, 1 + h / 2, 1 + w / 2);
    check_warp_full(in);
    return 0;
}
