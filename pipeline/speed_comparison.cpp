// SPDX-License-Identifier: GPL-3.0-or-later
// --benchmark-compare: the reference operations against the native library, timed call by call,
// with a summary table.
#include "pipeline/diagnostics.hpp"

#include <algorithm>
#include <functional>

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

// "    <label>:" padded so that the figures start where they start after "    DLL:    ".
std::string timing_line(const std::string& label, const BenchStats& s) {
    std::string head = "    " + label + ":";
    // Pads to 12 characters, but always adds at least one blank, so that a label too long for the
    // column still stands apart from its figures.
    head.resize(std::max<size_t>(head.size() + 1, 12), ' ');
    return head + strprintf("%.3f +/- %.3fms (min %.3f)", s.mean_ms, s.std_ms, s.min_ms);
}

}  // namespace

// The label plays no part in the timing; the operation, the count and the warmup go to time_calls
// unchanged.
BenchStats bench(const std::string& /*label*/, const std::function<void()>& op, int n, int warmup) {
    return time_calls(op, n, warmup);
}

std::string format_benchmark_summary(const std::vector<BenchRow>& rows) {
    std::string text = "\n" + TABLE_RULE + "\n";
    text += strprintf("  %-15s %8s %8s %8s\n", "Function", REFERENCE_LABEL, "DLL", "Speedup");
    text += TABLE_THIN_RULE + "\n";
    double reference_sum = 0.0;
    double native_sum = 0.0;
    for (const BenchRow& row : rows) {
        text += strprintf("  %-15s %7.3fms %7.3fms %7.1fx\n", row.name.c_str(), row.reference_ms, row.native_ms, row.speedup);
        reference_sum += row.reference_ms;
        native_sum += row.native_ms;
    }
    text += TABLE_THIN_RULE + "\n";
    // The total is the ratio of the summed times, not the mean of the row speedups, so slow
    // operations weigh more. Rows of 10 ms against 1 ms and 2 ms against 2 ms give 12 / 3 = 4.0x,
    // where the mean of 10x and 1x would be 5.5x. A native sum of zero shows 0.0x instead of
    // dividing by it.
    const double total_speedup = native_sum > 0.0 ? reference_sum / native_sum : 0.0;
    text += strprintf("  %-15s %7.3fms %7.3fms %7.1fx\n", "TOTAL", reference_sum, native_sum, total_speedup);
    text += TABLE_RULE + "\n";
    return text;
}

void run_benchmark_compare(std::ostream& out, const std::optional<std::string>& dll_path, int n, int warmup) {
    print_title(out, std::string("  QEX v4 -- Benchmark: ") + REFERENCE_LABEL + " (v3 array math) vs DLL (v4 native AVX2)");
    TurboCore turbo(dll_path, out);
    const bool native = turbo.available();
    if (!native) out << "\n  [WARN] DLL not available -- benchmarking the reference path only\n";
    // Done before any timed call, so that this setup stays out of the figures.
    turbo.init_context(UPSCALE_OUT_W, UPSCALE_OUT_H, FLOW_W, FLOW_H);

    // The inputs are made once, outside the timed calls, and both sides work on the same data.
    const cv::Mat image = random_image(UPSCALE_IN_H, UPSCALE_IN_W);
    const Tensor tensor = random_uniform_tensor({1, 3, UPSCALE_OUT_H, UPSCALE_OUT_W});
    const cv::Mat lr0 = random_image(FLOW_H, FLOW_W);
    const cv::Mat lr1 = random_image(FLOW_H, FLOW_W);
    const FlowField flow = random_flow(FLOW_H, FLOW_W);
    const BlendMask mask = random_mask(FLOW_H, FLOW_W);
    const cv::Mat a = random_image(UPSCALE_OUT_H, UPSCALE_OUT_W);
    // A deep copy is needed: plain assignment of a cv::Mat shares the pixels, and the writes below
    // would then change a as well, leaving the two images equal.
    cv::Mat b = a.clone();
    // Blackens the pixels where both row and column are even, a quarter of the image, so that the
    // differences are spread over the whole frame.
    for (int y = 0; y < b.rows; y += 2) {
        for (int x = 0; x < b.cols; x += 2) b.at<cv::Vec3b>(y, x) = cv::Vec3b(0, 0, 0);
    }
    const cv::Size out_size(UPSCALE_OUT_W, UPSCALE_OUT_H);

    struct Section {
        std::string header;
        std::string row;
        std::function<void()> reference;
        std::function<void()> accelerated;
    };
    // The lambdas hold references to the inputs and to turbo, so these must outlive the list. Its
    // order is also the order of the printed sections and of the summary rows. The results of the
    // operations are dropped; only their time counts.
    const std::vector<Section> sections = {
        {"\n  --- Preprocess (BGR uint8 HWC -> RGB float32 NCHW) ---", "preprocess",
         [&] { reference_preprocess(image); }, [&] { turbo.preprocess(image); }},
        {"\n  --- Postprocess (float32 NCHW -> BGR uint8 HWC) ---", "postprocess",
         [&] { reference_postprocess(tensor); }, [&] { turbo.postprocess(tensor); }},
        {strprintf("\n  --- Warp (bilinear remap + mask blend, %dx%d -> %dx%d) ---", FLOW_W, FLOW_H, UPSCALE_OUT_W, UPSCALE_OUT_H),
         "warp", [&] { reference_warp(lr0, lr1, flow, mask, out_size); },
         [&] { turbo.warp(lr0, lr1, flow, mask, out_size); }},
        {strprintf("\n  --- Dedup (sparse pixel sampling, %dx%d) ---", UPSCALE_OUT_W, UPSCALE_OUT_H), "dedup",
         [&] { reference_dedup(a, b); }, [&] { turbo.is_duplicate(a, b); }},
    };

    std::vector<BenchRow> rows;
    for (const Section& section : sections) {
        out << section.header << "\n";
        const BenchStats ref = bench(section.row, section.reference, n, warmup);
        out << timing_line(REFERENCE_LABEL, ref) << "\n";
        // Without the native library just the reference line is printed; rows then stays empty and
        // the summary is left out.
        if (native) {
            const BenchStats accelerated = bench(section.row, section.accelerated, n, warmup);
            // Compares the means: 6.0 ms against 1.5 ms gives 4.0x. A mean of zero gives 0.0
            // rather than a division by zero.
            const double speedup = accelerated.mean_ms > 0.0 ? ref.mean_ms / accelerated.mean_ms : 0.0;
            out << timing_line("DLL", accelerated) << strprintf("  -> %.1fx speedup", speedup) << "\n";
            rows.push_back({section.row, ref.mean_ms, accelerated.mean_ms, speedup});
        }
        // Shows each finished section at once, while the next one is still being timed.
        out.flush();
    }
    if (!rows.empty()) out << format_benchmark_summary(rows);
    // Comes after the last section, since the native lambdas use turbo until then.
    turbo.cleanup();
    out.flush();
}

}  // namespace qex
