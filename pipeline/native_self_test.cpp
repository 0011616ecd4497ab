// SPDX-License-Identifier: GPL-3.0-or-later
// --test-dll: the native library's four kernels against the reference operations on random
// inputs of the system's sizes, one verdict per kernel.
#include "pipeline/diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <opencv2/core.hpp>

#include "core/frame_types.hpp"
#include "core/random_inputs.hpp"
#include "core/reference_ops.hpp"
#include "core/text_format.hpp"
#include "core/turbo_core.hpp"
#include "pipeline/diagnostic_text.hpp"

namespace qex {

using namespace diagnostic_text;

namespace {

// Largest and mean absolute difference of two images of one shape, as signed integers.
struct ImageDiff {
    // Largest difference found in any single byte, so one bad channel of one pixel is enough to
    // raise it.
    int max = 0;
    // Averaged over bytes, not pixels: an error of 3 in one channel of a three-channel pixel adds
    // 1 to that pixel's share.
    double mean = 0.0;
};

ImageDiff image_difference(const cv::Mat& a, const cv::Mat& b) {
    // The loop below walks both images as one flat run of bytes, which holds only when rows have
    // no padding between them. Comparing byte by byte also means the images must have 8-bit
    // channels for the figures to make sense.
    CV_Assert(a.size() == b.size() && a.type() == b.type() && a.isContinuous() && b.isContinuous());
    const size_t n = a.total() * a.elemSize();
    int max = 0;
    // 64 bits wide because the sum can outgrow an int: a 3840 x 2160 three-channel image has
    // 24,883,200 bytes, and at 255 each they add up to about 6.3 billion.
    int64_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const int d = std::abs(static_cast<int>(a.data[i]) - static_cast<int>(b.data[i]));
        max = std::max(max, d);
        sum += d;
    }
    // Empty images give a mean of 0 instead of a division by zero.
    return {max, n > 0 ? static_cast<double>(sum) / static_cast<double>(n) : 0.0};
}

// Shapes must match exactly, not just the element counts, because elements are paired by flat
// index. Empty tensors give 0.
double tensor_max_difference(const Tensor& a, const Tensor& b) {
    CV_Assert(a.shape() == b.shape());
    double max = 0.0;
    for (size_t i = 0; i < a.size(); ++i) max = std::max(max, static_cast<double>(std::fabs(a[i] - b[i])));
    return max;
}

// Test 1 to 4 of the self-test; each prints its header and result lines and returns its verdict.
bool test_preprocess(std::ostream& out, TurboCore& turbo) {
    out << "\n  [Test 1] fast_preprocess (BGR uint8 HWC -> RGB float32 NCHW)\n";
    const cv::Mat image = random_image(UPSCALE_IN_H, UPSCALE_IN_W);
    const double max_err = tensor_max_difference(reference_preprocess(image), turbo.preprocess(image));
    // A strict limit on the worst element, so a single value off by 0.005 or more fails the kernel
    // however close the rest are.
    const bool pass = max_err < 0.005;
    out << strprintf("    Max error: %.6f  %s\n", max_err, verdict(pass));
    return pass;
}

bool test_postprocess(std::ostream& out, TurboCore& turbo) {
    out << "\n  [Test 2] fast_postprocess (float32 NCHW -> BGR uint8 HWC)\n";
    const Tensor tensor = random_uniform_tensor({1, 3, UPSCALE_OUT_H, UPSCALE_OUT_W});
    const ImageDiff diff = image_difference(reference_postprocess(tensor), turbo.postprocess(tensor));
    // The two may differ by one level in any byte, such as 127 against 128, which leaves room for
    // different rounding; a difference of 2 fails.
    const bool pass = diff.max <= 1;
    out << strprintf("    Max error: %d  %s\n", diff.max, verdict(pass));
    return pass;
}

bool test_warp(std::ostream& out, TurboCore& turbo) {
    out << "\n  [Test 3] fast_warp (bilinear remap + mask blend)\n";
    const cv::Mat lr0 = random_image(FLOW_H, FLOW_W);
    const cv::Mat lr1 = random_image(FLOW_H, FLOW_W);
    const FlowField flow = random_flow(FLOW_H, FLOW_W);
    const BlendMask mask = random_mask(FLOW_H, FLOW_W);
    const cv::Size size(UPSCALE_OUT_W, UPSCALE_OUT_H);
    // Both sides get the same images, flow and mask, all at the flow size, and produce an image at
    // the upscaler's output size, so scaling up is tested along with the blend.
    const ImageDiff diff = image_difference(reference_warp(lr0, lr1, flow, mask, size),
                                            turbo.warp(lr0, lr1, flow, mask, size));
    // Both limits must hold. A single byte off by 30 fails even with a mean near 0, and an even
    // offset of 5 across the image fails on the mean although its maximum is small.
    const bool pass = diff.mean < 5.0 && diff.max < 30;
    out << strprintf("    Max error: %d, Mean error: %.2f  %s\n", diff.max, diff.mean, verdict(pass));
    return pass;
}

bool test_dedup(std::ostream& out, TurboCore& turbo) {
    out << "\n  [Test 4] fast_dedup (sparse pixel sampling)\n";
    const cv::Mat a = random_image(UPSCALE_OUT_H, UPSCALE_OUT_W);
    // A deep copy, so the two images are equal in content but not in address, and a comparison of
    // pointers would not pass.
    const cv::Mat b = a.clone();
    const cv::Mat c = random_image(UPSCALE_OUT_H, UPSCALE_OUT_W);
    const bool native_dup = turbo.is_duplicate(a, b);
    const bool ref_dup = reference_dedup(a, b);
    // Both must give the right answer, not merely the same one: if both called the identical
    // images different, they would agree and still fail.
    const bool same_pass = native_dup && ref_dup;
    out << strprintf("    Identical: DLL=%s, %s=%s  %s\n", truth(native_dup), REFERENCE_LABEL, truth(ref_dup), verdict(same_pass));
    const bool dll_dup2 = turbo.is_duplicate(a, c);
    const bool ref_dup2 = reference_dedup(a, c);
    // The opposite case, with two independently drawn images. Without it a kernel that always
    // answers "duplicate" would pass.
    const bool diff_pass = !dll_dup2 && !ref_dup2;
    out << strprintf("    Different: DLL=%s, %s=%s  %s\n", truth(dll_dup2), REFERENCE_LABEL, truth(ref_dup2), verdict(diff_pass));
    return same_pass && diff_pass;
}

}  // namespace

bool run_test_dll(std::ostream& out, const std::optional<std::string>& dll_path) {
    print_title(out, "  QEX v4 -- DLL Correctness Test");
    TurboCore turbo(dll_path, out);
    // Without the library there is nothing to hold against the reference, so the run counts as
    // failed and no kernel test starts.
    if (!turbo.available()) {
        out << "\n  [FAIL] DLL not available. Run " << TURBO_BUILD_COMMAND << " first.\n";
        out.flush();
        return false;
    }
    // Set up before the kernels run, with the same output and flow sizes that test_warp uses.
    turbo.init_context(UPSCALE_OUT_W, UPSCALE_OUT_H, FLOW_W, FLOW_H);
    bool all_passed = true;
    // Every test runs, whatever the ones before it found.
    all_passed &= test_preprocess(out, turbo);
    // The &= operator evaluates its right side even after a failure, where && would skip the call.
    // One failed test keeps the result false to the end.
    all_passed &= test_postprocess(out, turbo);
    all_passed &= test_warp(out, turbo);
    all_passed &= test_dedup(out, turbo);
    turbo.cleanup();
    out << "\n" << (all_passed ? "  ALL TESTS PASSED" : "  SOME TESTS FAILED") << "\n" << BANNER_RULE << "\n";
    out.flush();
    return all_passed;
}

}  // namespace qex
