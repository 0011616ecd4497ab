/*
 * Console checks of the native image routines and of the machine they run on. The self-test and
 * the benchmark feed the same random inputs to a reference routine and to its TurboCore
 * counterpart, one comparing results and the other times; both set up the core's context before
 * the first call and release it at the end. The CUDA check and the environment report only look at
 * loaded modules, providers, adapters and files. Results go to the caller's stream, and pass or
 * fail is also returned where there is a verdict.
 */
#include "pipeline/diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <opencv2/core.hpp>

#include "core/base_dir.hpp"
#include "core/frame_types.hpp"
#include "core/random_inputs.hpp"
#include "core/reference_ops.hpp"
#include "core/session_factory.hpp"
#include "core/text_format.hpp"
#include "core/turbo_core.hpp"
#include "pipeline/device_selection.hpp"
#include "platform/process.hpp"

namespace qex {

namespace {

const std::string BANNER_RULE(60, '=');
const std::string TABLE_RULE = "  " + std::string(56, '=');
const std::string TABLE_THIN_RULE = "  " + std::string(56, '-');

const char* truth(bool value) {
    return value ? "True" : "False";
}

const char* verdict(bool pass) {
    return pass ? "PASS" : "FAIL";
}

void print_title(std::ostream& out, const std::string& title) {
    out << "\n" << BANNER_RULE << "\n" << title << "\n" << BANNER_RULE << "\n";
}

// Largest and mean absolute difference of two images of one shape, as signed integers.
struct ImageDiff {
    int max = 0;
    double mean = 0.0;
};

ImageDiff image_difference(const cv::Mat& a, const cv::Mat& b) {
    // The loop below walks both images as one flat run of bytes, which is valid only without
    // padding between rows and with equal size and type. A mismatch throws rather than counting as
    // a failed test.
    CV_Assert(a.size() == b.size() && a.type() == b.type() && a.isContinuous() && b.isContinuous());
    const size_t n = a.total() * a.elemSize();
    int max = 0;
    // 64 bits, because an int would overflow once about 8.4 million bytes differ by 255 each.
    int64_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const int d = std::abs(static_cast<int>(a.data[i]) - static_cast<int>(b.data[i]));
        max = std::max(max, d);
        sum += d;
    }
    // Empty images give a mean of 0 instead of a division by zero.
    return {max, n > 0 ? static_cast<double>(sum) / static_cast<double>(n) : 0.0};
}

// Largest absolute difference over all elements, 0 for empty tensors. The shapes must match, since
// both tensors are read with one flat index.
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
    // The two results need not be bit-equal, but the limit is strict: an error of exactly 0.005
    // fails.
    const bool pass = max_err < 0.005;
    out << strprintf("    Max error: %.6f  %s\n", max_err, verdict(pass));
    return pass;
}

bool test_postprocess(std::ostream& out, TurboCore& turbo) {
    out << "\n  [Test 2] fast_postprocess (float32 NCHW -> BGR uint8 HWC)\n";
    const Tensor tensor = random_uniform_tensor({1, 3, UPSCALE_OUT_H, UPSCALE_OUT_W});
    const ImageDiff diff = image_difference(reference_postprocess(tensor), turbo.postprocess(tensor));
    // One level of difference is allowed in every byte, as two ways of rounding can give; a single
    // byte that is off by 2 fails the test.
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
    const ImageDiff diff = image_difference(reference_warp(lr0, lr1, flow, mask, size),
                                            turbo.warp(lr0, lr1, flow, mask, size));
    // Both limits must hold. The mean catches a small shift of the whole image, the maximum a
    // local fault: with a mean of 0.1, one byte that is off by 30 still fails.
    const bool pass = diff.mean < 5.0 && diff.max < 30;
    out << strprintf("    Max error: %d, Mean error: %.2f  %s\n", diff.max, diff.mean, verdict(pass));
    return pass;
}

bool test_dedup(std::ostream& out, TurboCore& turbo) {
    out << "\n  [Test 4] fast_dedup (sparse pixel sampling)\n";
    const cv::Mat a = random_image(UPSCALE_OUT_H, UPSCALE_OUT_W);
    // A deep copy: the pixels are equal but the buffers are not, so the match has to come from the
    // content.
    const cv::Mat b = a.clone();
    const cv::Mat c = random_image(UPSCALE_OUT_H, UPSCALE_OUT_W);
    const bool dll_dup = turbo.is_duplicate(a, b);
    const bool ref_dup = reference_dedup(a, b);
    // Agreement between the two is not enough. If both called the identical pair different, this
    // would still fail.
    const bool same_pass = dll_dup && ref_dup;
    out << strprintf("    Identical: DLL=%s, %s=%s  %s\n", truth(dll_dup), REFERENCE_LABEL, truth(ref_dup), verdict(same_pass));
    const bool dll_dup2 = turbo.is_duplicate(a, c);
    const bool ref_dup2 = reference_dedup(a, c);
    const bool diff_pass = !dll_dup2 && !ref_dup2;
    out << strprintf("    Different: DLL=%s, %s=%s  %s\n", truth(dll_dup2), REFERENCE_LABEL, truth(ref_dup2), verdict(diff_pass));
    return same_pass && diff_pass;
}

// "    <label>:" padded so that the figures start where they start after "    DLL:    ".
std::string timing_line(const std::string& label, const BenchStats& s) {
    std::string head = "    " + label + ":";
    // At least one space follows the colon, and short labels are padded to 12 characters: "DLL"
    // makes a head of 8 and gets 4 spaces, while a label of 10 makes a head of 15 and gets 1.
    head.resize(std::max<size_t>(head.size() + 1, 12), ' ');
    return head + strprintf("%.3f +/- %.3fms (min %.3f)", s.mean_ms, s.std_ms, s.min_ms);
}

std::string basename_of(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// True when `name` is the shared object `stem` (libX.so, libX.so.1, or a wheel's libX-hash.so).
bool is_library(const std::string& name, const std::string& stem) {
    // rfind with position 0 tests for a prefix. The stem must be followed directly by ".so" or
    // "-", so "libtorch" does not match libtorch_cpu.so; that is why the table names each variant
    // separately.
    return name.rfind(stem + ".so", 0) == 0 || (name.rfind(stem + "-", 0) == 0 && name.find(".so") != std::string::npos);
}

// Compares whole path components and leaves out the file name: "cupy" is found in /x/cupy/core.so,
// but not in /x/mycupy/core.so or /x/cupy.
bool has_directory(const std::string& path, const std::string& dir) {
    for (const auto& part : std::filesystem::path(path).parent_path()) {
        if (part == dir) return true;
    }
    return false;
}

// A message and the test that one module path must pass to trigger it. The test is a plain
// function pointer, so the lambdas in the table cannot capture anything.
struct CudaLibrary {
    const char* finding;
    bool (*matches)(const std::string& path);
};

// Checked in this order: the deep-learning tensor library, its CUDA component, the CUDA array
// library.
const CudaLibrary CUDA_LIBRARIES[] = {
    {"PyTorch (libtorch) is loaded",
     [](const std::string& path) {
         const std::string name = basename_of(path);
         return is_library(name, "libtorch") || is_library(name, "libtorch_cpu") ||
                is_library(name, "libtorch_python") || is_library(name, "libc10");
     }},
    {"PyTorch CUDA (libtorch_cuda) is loaded",
     [](const std::string& path) {
         const std::string name = basename_of(path);
         return is_library(name, "libtorch_cuda") || is_library(name, "libtorch_cuda_cpp") ||
                is_library(name, "libtorch_cuda_cu") || is_library(name, "libc10_cuda");
     }},
    {"CuPy is loaded",
     [](const std::string& path) {
         // The directory counts as well as the name, since a package's extension modules need not
         // carry the library's name in their own.
         return has_directory(path, "cupy") || has_directory(path, "cupy_backends") ||
                is_library(basename_of(path), "libcupy");
     }},
};

}  // namespace

BenchStats bench(const std::string& /*label*/, const std::function<void()>& op, int n, int warmup) {
    return time_calls(op, n, warmup);
}

// Lays out one line per row and a TOTAL line. Without rows the total is all zeros.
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
    // A ratio of sums, not the mean of the rows' speedups, so slow functions weigh more: rows of
    // 10 ms to 1 ms and 10 ms to 10 ms give 20 / 11 = 1.8x, not 5.5x.
    const double total_speedup = native_sum > 0.0 ? reference_sum / native_sum : 0.0;
    text += strprintf("  %-15s %7.3fms %7.3fms %7.1fx\n", "TOTAL", reference_sum, native_sum, total_speedup);
    text += TABLE_RULE + "\n";
    return text;
}

// Returns true only when all four tests pass. A missing library counts as a failure and ends the
// run before any test.
bool run_test_dll(std::ostream& out, const std::optional<std::string>& dll_path) {
    print_title(out, "  QEX v4 -- DLL Correctness Test");
    TurboCore turbo(dll_path, out);
    if (!turbo.available()) {
        out << "\n  [FAIL] DLL not available. Run " << TURBO_BUILD_COMMAND << " first.\n";
        out.flush();
        return false;
    }
    // The context is set up for the sizes the tests use: output frames at the upscaled size, warp
    // inputs at the flow size. A test with other sizes needs a change here too.
    turbo.init_context(UPSCALE_OUT_W, UPSCALE_OUT_H, FLOW_W, FLOW_H);
    bool all_passed = true;
    // Every test runs, whatever the ones before it found.
    all_passed &= test_preprocess(out, turbo);
    all_passed &= test_postprocess(out, turbo);
    all_passed &= test_warp(out, turbo);
    all_passed &= test_dedup(out, turbo);
    turbo.cleanup();
    out << "\n" << (all_passed ? "  ALL TESTS PASSED" : "  SOME TESTS FAILED") << "\n" << BANNER_RULE << "\n";
    out.flush();
    return all_passed;
}

// The reference path is timed in any case. Without the native library no rows are collected, so
// the speedups and the summary table are left out.
void run_benchmark_compare(std::ostream& out, const std::optional<std::string>& dll_path, int n, int warmup) {
    print_title(out, std::string("  QEX v4 -- Benchmark: ") + REFERENCE_LABEL + " (v3 array math) vs DLL (v4 native AVX2)");
    TurboCore turbo(dll_path, out);
    const bool native = turbo.available();
    if (!native) out << "\n  [WARN] DLL not available -- benchmarking the reference path only\n";
    turbo.init_context(UPSCALE_OUT_W, UPSCALE_OUT_H, FLOW_W, FLOW_H);

    const cv::Mat image = random_image(UPSCALE_IN_H, UPSCALE_IN_W);
    const Tensor tensor = random_uniform_tensor({1, 3, UPSCALE_OUT_H, UPSCALE_OUT_W});
    const cv::Mat lr0 = random_image(FLOW_H, FLOW_W);
    const cv::Mat lr1 = random_image(FLOW_H, FLOW_W);
    const FlowField flow = random_flow(FLOW_H, FLOW_W);
    const BlendMask mask = random_mask(FLOW_H, FLOW_W);
    const cv::Mat a = random_image(UPSCALE_OUT_H, UPSCALE_OUT_W);
    cv::Mat b = a.clone();
    for (int y = 0; y < b.rows; y += 2) {
        // Blackens the pixels where row and column are both even, a quarter of the frame, so the
        // dedup section compares frames that differ while the other three quarters stay equal.
        for (int x = 0; x < b.cols; x += 2) b.at<cv::Vec3b>(y, x) = cv::Vec3b(0, 0, 0);
    }
    const cv::Size out_size(UPSCALE_OUT_W, UPSCALE_OUT_H);

    struct Section {
        std::string header;
        std::string row;
        std::function<void()> reference;
        std::function<void()> accelerated;
    };
    // The lambdas hold references to the inputs and to turbo, so the sections must not outlive
    // this function's locals, and they must run before turbo.cleanup().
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
        if (native) {
            const BenchStats dll = bench(section.row, section.accelerated, n, warmup);
            // Above 1 the native path is faster: 6 ms against 1.5 ms gives 4.0x. A mean of 0 gives
            // 0 rather than a division by zero.
            const double speedup = dll.mean_ms > 0.0 ? ref.mean_ms / dll.mean_ms : 0.0;
            out << timing_line("DLL", dll) << strprintf("  -> %.1fx speedup", speedup) << "\n";
            rows.push_back({section.row, ref.mean_ms, dll.mean_ms, speedup});
        }
        // Flushed after each section, so progress shows during a long run.
        out.flush();
    }
    if (!rows.empty()) out << format_benchmark_summary(rows);
    turbo.cleanup();
    out.flush();
}

bool verify_zero_cuda(std::ostream& out) {
    return verify_zero_cuda(out, loaded_modules());
}

// Works on the given paths alone, so a fixed list can be checked in place of the process's own.
// Returns true when nothing matched, which includes an empty list.
bool verify_zero_cuda(std::ostream& out, const std::vector<std::string>& modules) {
    std::vector<std::string> findings;
    for (const CudaLibrary& library : CUDA_LIBRARIES) {
        // One matching module is enough, and further ones add nothing: each table entry yields at
        // most one finding, in table order.
        if (std::any_of(modules.begin(), modules.end(), library.matches)) findings.emplace_back(library.finding);
    }
    if (!findings.empty()) {
        out << "  [WARN] CUDA contamination detected:\n";
        for (const std::string& finding : findings) out << "    - " << finding << "\n";
        out.flush();
        return false;
    }
    out << "  [OK] Zero CUDA\n";
    out.flush();
    return true;
}

// Writes the names as a quoted list: A and B become ['A', 'B'], and no providers become []. Quotes
// inside a name are not escaped.
std::string format_provider_list(const std::vector<std::string>& providers) {
    std::string text = "[";
    for (size_t i = 0; i < providers.size(); ++i) {
        if (i > 0) text += ", ";
        text += "'" + providers[i] + "'";
    }
    return text + "]";
}

// Reports what is missing as text and returns no verdict. Paths that are not given fall back to
// the base directory for the two models.
void run_environment_report(std::ostream& out, const EnvironmentPaths& paths) {
    std::vector<std::string> providers;
    try {
        providers = available_providers();
    } catch (const Ort::Exception&) {
        // A runtime that cannot list its providers offers none.
    }
    out << "  ONNX providers: " << format_provider_list(providers) << "\n";

    DeviceProbeHooks hooks = system_device_probe_hooks();
    // Only the probed model is replaced; the other hooks still ask the real machine. The adapter
    // line thus rests on the same file whose presence the RIFE line reports.
    if (paths.rife_path) hooks.flow_model_path = *paths.rife_path;
    out << "  iGPU: " << detect_igpu_device_id(hooks).text << "\n";

    const auto status = [](const std::string& path) {
        // With an error code, exists does not throw on a path it cannot examine; such a path is
        // reported as MISSING.
        std::error_code ec;
        return std::filesystem::exists(path, ec) ? "OK" : "MISSING";
    };
    out << "  ESPCN: " << status(paths.espcn_path.value_or(base_path(ESPCN_ONNX))) << "\n";
    out << "  RIFE:  " << status(paths.rife_path.value_or(base_path(RIFE_FLOW_ONNX))) << "\n";
    // Flushed before the native library is tried, so the lines above are not lost if that ends the
    // process.
    out.flush();
    const TurboCore turbo(paths.dll_path, out);
    out << "  DLL:   " << (turbo.available() ? "OK" : "MISSING") << "\n";
    out.flush();
}

}  // namespace qex
