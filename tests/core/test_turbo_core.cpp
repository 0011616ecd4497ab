// SPDX-License-Identifier: GPL-3.0-or-later
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/base_dir.hpp"
#include "core/reference_core.hpp"
#include "core/reference_ops.hpp"
#include "core/turbo_core.hpp"
#include "tests/core/core_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace qex {
namespace {

using test::random_flow;
using test::random_image;
using test::same_image;

// Checks that TurboCore gives the reference results when its native library cannot be used, and
// matching or close results when it can. build constructs a core and captures its messages;
// expect_reference_results then runs the frame operations beside the reference functions. The
// fallback tests point the core at missing or broken libraries, while the TurboCoreNative tests,
// compiled only with QEX_HAVE_NATIVE, load the default one. Context state matters there: before
// init_context a warp gives exactly the reference result, and afterwards it is only close to it.
std::string lib_path(const char* name) {
    return (base_directory() / name).string();
}

// A core and what its construction printed.
struct Built {
    std::unique_ptr<TurboCore> core;
    std::string printed;
};

// Passes a string stream as the output, so tests can compare the constructor's messages word for
// word. std::nullopt leaves the choice of library path to the core.
Built build(std::optional<std::string> path) {
    std::ostringstream out;
    auto core = std::make_unique<TurboCore>(path, out);
    return {std::move(core), out.str()};
}

// Every operation of an unavailable core gives exactly what the reference gives.
void expect_reference_results(FrameCore& core) {
    const cv::Mat a = random_image(FLOW_H, FLOW_W, 11);
    const cv::Mat b = random_image(FLOW_H, FLOW_W, 12);
    const Tensor ta = core.preprocess(a);
    const Tensor ra = reference_preprocess(a);
    // Fatal, because the loop below indexes both tensors by the size of one. In a helper like this
    // a fatal check returns only from the helper; the calling test carries on.
    ASSERT_EQ(ta.shape(), ra.shape());
    for (size_t i = 0; i < ta.size(); ++i) ASSERT_EQ(ta[i], ra[i]);
    // Both sides get the same tensor, so this compares postprocessing alone.
    EXPECT_TRUE(same_image(core.postprocess(ta), reference_postprocess(ta)));
    const FlowField flow = random_flow(FLOW_H, FLOW_W, 6.0f, 13);
    const BlendMask mask({1, 1, FLOW_H, FLOW_W}, 0.3f);
    const cv::Size big(UPSCALE_OUT_W, UPSCALE_OUT_H);
    // warp takes images at flow size and produces the larger output size; warp_full, below, takes
    // images already at output size with the same flow and mask.
    EXPECT_TRUE(same_image(core.warp(a, b, flow, mask, big), reference_warp(a, b, flow, mask, big)));
    const cv::Mat a_big = random_image(UPSCALE_OUT_H, UPSCALE_OUT_W, 14);
    const cv::Mat b_big = random_image(UPSCALE_OUT_H, UPSCALE_OUT_W, 15);
    EXPECT_TRUE(same_image(core.warp_full(a_big, b_big, flow, mask), reference_warp_full(a_big, b_big, flow, mask)));
    EXPECT_EQ(core.is_duplicate(a, b), reference_dedup(a, b));
    // The clone has its own buffer, so the verdict has to come from the pixels and not from equal
    // pointers.
    EXPECT_TRUE(core.is_duplicate(a, a.clone()));
}

TEST(ReferenceCoreOps, AreTheReferenceOperations) {
    ReferenceCore core;
    EXPECT_FALSE(core.available());
    core.init_context(UPSCALE_OUT_W, UPSCALE_OUT_H);
    expect_reference_results(core);
    core.cleanup();
}

TEST(TurboCoreFallback, MissingFilePrintsTheHintAndUsesTheReference) {
    const std::string path = lib_path("no_such_turbo_core.so");
    Built b = build(path);
    EXPECT_EQ(b.printed, "  [TurboCore] DLL not found: " + path + "\n" +
                             "  [TurboCore] Run scripts/build to compile it. Using the array-math fallback.\n");
    EXPECT_FALSE(b.core->available());
    EXPECT_EQ(b.core->dll_path(), path);
    // Without a library this must be a harmless call that creates no context, and cleanup must
    // accept that state. Callers can then run the same sequence whether or not the library loaded.
    b.core->init_context(UPSCALE_OUT_W, UPSCALE_OUT_H);
    EXPECT_FALSE(b.core->has_context());
    b.core->cleanup();
    expect_reference_results(*b.core);
}

struct BrokenLibraryCase {
    const char* what;
    std::function<std::string()> make_path;  // the file to load
    const char* reason;                       // part of the failure message
};

TEST(TurboCoreFallback, UnusableLibrariesAreReportedAndFallBack) {
    const test::TempDir dir("qex-turbo-core");
    const std::string text_file = (dir / "qex_not_a_library.so").string();
    // The temporary stream closes the file at the end of the statement, before the core tries to
    // load it.
    std::ofstream(text_file) << "this is not a shared library\n";
    // Each row fails at a later stage: the system loader rejects the file, then a required export
    // is missing, then the version call returns nothing. Only a fragment of the message is
    // compared, since loader wording differs between platforms.
    const BrokenLibraryCase cases[] = {
        {"not a library", [&] { return text_file; }, "qex_not_a_library.so"},
        {"missing export", [] { return lib_path(QEX_SHARED_LIBRARY_NAME("stub_turbo_no_dedup")); }, "fast_dedup"},
        {"empty version", [] { return lib_path(QEX_SHARED_LIBRARY_NAME("stub_turbo_no_version")); }, "turbo_version returned no text"},
    };
    for (const BrokenLibraryCase& c : cases) {
        SCOPED_TRACE(c.what);
        Built b = build(c.make_path());
        const std::string first = "  [TurboCore] Failed to load DLL: ";
        // rfind with position 0 can match only at the very start, so this is a starts-with test.
        ASSERT_EQ(b.printed.rfind(first, 0), 0u) << b.printed;
        EXPECT_NE(b.printed.find(c.reason), std::string::npos) << b.printed;
        // The leading newline requires the fallback notice to stand on a line of its own after the
        // reason.
        EXPECT_NE(b.printed.find("\n  [TurboCore] Using the array-math fallback.\n"), std::string::npos) << b.printed;
        EXPECT_FALSE(b.core->available());
        expect_reference_results(*b.core);
    }
    std::filesystem::remove(text_file);
}

TEST(TurboCoreFallback, DuplicateThresholdZeroCountsAnyDifference) {
    Built b = build(lib_path("no_such_turbo_core.so"));
    const cv::Mat a(64, 64, CV_8UC3, cv::Scalar(10, 10, 10));
    const cv::Mat c(64, 64, CV_8UC3, cv::Scalar(11, 10, 10));
    // The arguments are the sampling stride, 8, and the threshold, 0. Only the first channel
    // differs, 10 against 11, and that must be enough.
    EXPECT_FALSE(b.core->is_duplicate(a, c, 8, 0));
}

#ifdef QEX_HAVE_NATIVE

// GoogleTest creates a new fixture object for each test, so each one starts with its own freshly
// loaded core and no context left over from another.
class TurboCoreNative : public ::testing::Test {
protected:
    void SetUp() override {
        built = build(std::nullopt);
        // A fatal failure in SetUp skips the test body, so the tests can rely on a loaded library.
        // The printed text explains why loading failed.
        ASSERT_TRUE(built.core->available()) << built.printed;
    }
    TurboCore& core() { return *built.core; }
    Built built;
};

TEST_F(TurboCoreNative, DefaultPathIsTheBaseDirectoryAndTheVersionIsPrinted) {
    const std::string path = (base_directory() / TURBO_LIBRARY_FILE).string();
    // The "v" belongs to the message only; version() returns the bare number.
    EXPECT_EQ(built.printed, "  [TurboCore] Loaded " + path + " (v4.0.0)\n");
    EXPECT_EQ(core().dll_path(), path);
    EXPECT_EQ(core().version(), "4.0.0");
}

TEST_F(TurboCoreNative, ContextLifecycle) {
    // Loading the library alone creates no context; init_context has to be called first.
    EXPECT_FALSE(core().has_context());
    core().init_context(UPSCALE_OUT_W, UPSCALE_OUT_H, FLOW_W, FLOW_H);
    EXPECT_TRUE(core().has_context());
    core().init_context(UPSCALE_OUT_W, UPSCALE_OUT_H);  // replaces, does not leak (ASan checks)
    EXPECT_TRUE(core().has_context());
    core().cleanup();
    EXPECT_FALSE(core().has_context());
    core().cleanup();  // a second release does nothing
    EXPECT_FALSE(core().has_context());
}

TEST_F(TurboCoreNative, WarpWithoutContextUsesTheReference) {
    const cv::Mat a = random_image(FLOW_H, FLOW_W, 21);
    const cv::Mat b = random_image(FLOW_H, FLOW_W, 22);
    const FlowField flow = random_flow(FLOW_H, FLOW_W, 4.0f, 23);
    const BlendMask mask({1, 1, FLOW_H, FLOW_W}, 0.6f);
    // The library is loaded but has no context, so the result must equal the reference exactly,
    // not just come close as in the next test.
    EXPECT_TRUE(same_image(core().warp(a, b, flow, mask, {FLOW_W, FLOW_H}),
                           reference_warp(a, b, flow, mask, {FLOW_W, FLOW_H})));
}

TEST_F(TurboCoreNative, WarpAtFlowSizeIsNotResizedAndStaysCloseToTheReference) {
    core().init_context(UPSCALE_OUT_W, UPSCALE_OUT_H);
    const cv::Mat a = random_image(FLOW_H, FLOW_W, 31);
    const cv::Mat b = random_image(FLOW_H, FLOW_W, 32);
    const FlowField flow = random_flow(FLOW_H, FLOW_W, 8.0f, 33);
    const BlendMask mask({1, 1, FLOW_H, FLOW_W}, 0.5f);
    const cv::Mat small = core().warp(a, b, flow, mask, {FLOW_W, FLOW_H});
    EXPECT_EQ(small.size(), cv::Size(FLOW_W, FLOW_H));
    cv::Mat diff;
    cv::absdiff(small, reference_warp(a, b, flow, mask, {FLOW_W, FLOW_H}), diff);
    // reshape(1) turns the three channels into one, so the first component of the mean covers them
    // all. The bound is on the average difference; single pixels may differ by more.
    EXPECT_LT(cv::mean(diff.reshape(1))[0], 5.0);

    const cv::Mat big = core().warp(a, b, flow, mask, {UPSCALE_OUT_W, UPSCALE_OUT_H});
    cv::Mat expected;
    // The expected image is made from the native small result, not from the reference, because the
    // native warp is only close to the reference. Equality here shows that the larger output is
    // the flow-size warp followed by a cubic resize.
    cv::resize(small, expected, cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H), 0, 0, cv::INTER_CUBIC);
    EXPECT_TRUE(same_image(big, expected));
    core().cleanup();
}

TEST_F(TurboCoreNative, FlowLargerThanTheContextIsRefused) {
    // The context is made for a 16 by 16 flow and the warp below brings 32 by 32. The core must
    // throw, not fall back to the reference.
    core().init_context(UPSCALE_OUT_W, UPSCALE_OUT_H, 16, 16);
    const cv::Mat a = random_image(32, 32, 41);
    const FlowField flow({1, 4, 32, 32});
    const BlendMask mask({1, 1, 32, 32}, 1.0f);
    EXPECT_THROW(core().warp(a, a, flow, mask, {32, 32}), std::invalid_argument);
    core().cleanup();
}

TEST_F(TurboCoreNative, DuplicateVerdictsOnBothPaths) {
    // A core without a library runs beside the native one, so both paths face the same checks.
    Built fallback = build(lib_path("no_such_turbo_core.so"));
    const cv::Mat a = random_image(UPSCALE_OUT_H, UPSCALE_OUT_W, 51);
    const cv::Mat b = random_image(UPSCALE_OUT_H, UPSCALE_OUT_W, 52);
    for (TurboCore* c : {&core(), fallback.core.get()}) {
        EXPECT_TRUE(c->is_duplicate(a, a.clone()));
        EXPECT_FALSE(c->is_duplicate(a, b));
    }
    // Threshold 0 counts a difference of 1 on both paths; images without samples are never
    // duplicates; a stride of 0 means 8.
    const cv::Mat flat(64, 64, CV_8UC3, cv::Scalar(10, 10, 10));
    const cv::Mat off_by_one(64, 64, CV_8UC3, cv::Scalar(11, 10, 10));
    const cv::Mat empty(0, 64, CV_8UC3);
    for (TurboCore* c : {&core(), fallback.core.get()}) {
        EXPECT_FALSE(c->is_duplicate(flat, off_by_one, 8, 0));
        // A difference equal to the threshold is still within it: 1 against a threshold of 1 is a
        // duplicate, while 1 against 0 is not.
        EXPECT_TRUE(c->is_duplicate(flat, off_by_one, 8, 1));
        EXPECT_FALSE(c->is_duplicate(empty, empty));
        EXPECT_TRUE(c->is_duplicate(a, a.clone(), 0));
    }
}

TEST_F(TurboCoreNative, ConversionsGiveTheReferenceResults) {
    const cv::Mat img = random_image(UPSCALE_IN_H, UPSCALE_IN_W, 61);
    const Tensor fast = core().preprocess(img);
    const Tensor ref = reference_preprocess(img);
    ASSERT_EQ(fast.shape(), ref.shape());
    for (size_t i = 0; i < fast.size(); ++i) ASSERT_EQ(fast[i], ref[i]) << i;
    // The bytes' own tensor, and values off the byte grid, some beyond [0, 1].
    Tensor off_grid = ref;
    // A value of 0 at an even index becomes -0.25 and a value of 1 becomes 1.25, which exercises
    // clamping at both ends. Odd indices add 1/510, half of a 1/255 byte step, which exercises
    // rounding.
    for (size_t i = 0; i < off_grid.size(); ++i) off_grid[i] = off_grid[i] * 1.5f - 0.25f + float(i % 2) / 510.0f;
    // The const reference makes both addresses below const Tensor*; a braced list in a range-for
    // needs all its elements to have the same type.
    const Tensor& values = off_grid;
    // An infinity norm of 0 means that no channel of any pixel differs.
    for (const Tensor* t : {&ref, &values})
        EXPECT_EQ(cv::norm(core().postprocess(*t), reference_postprocess(*t), cv::NORM_INF), 0.0);
    // A non-continuous view is copied before the kernel reads it.
    const cv::Mat roi = img(cv::Rect(1, 1, 64, 32));
    const Tensor from_roi = core().preprocess(roi);
    const Tensor from_copy = core().preprocess(roi.clone());
    for (size_t i = 0; i < from_roi.size(); ++i) ASSERT_EQ(from_roi[i], from_copy[i]);
}

#endif  // QEX_HAVE_NATIVE

}  // namespace
}  // namespace qex
