// SPDX-License-Identifier: GPL-3.0-or-later
// VulkanCore's three outcomes, probed through stand-in loaders, with and without the native
// library; where each operation runs; the version decoding.
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/core.hpp>

#include "core/base_dir.hpp"
#include "core/reference_ops.hpp"
#include "platform/process.hpp"
#include "tests/ultra/text_shape.hpp"
#include "ultra/vulkan_core.hpp"

namespace qex {
namespace {

// Loading this path must fail, which stands for a machine without the native library.
const char* const NO_LIBRARY = "/nonexistent/libqex_turbo_core.so";
// Only the start of a line, since the device name follows it; the next two constants are complete
// lines with their newline.
const char* const READY_LINE = "  [VulkanCore] Vulkan compute ready on: ";
const char* const TRYING_LINE = "  [VulkanCore] Vulkan not available, trying AVX2 DLL fallback...\n";
const char* const USING_LINE = "  [VulkanCore] Using AVX2 DLL fallback\n";

std::string native_library() {
    return (base_directory() / TURBO_LIBRARY_FILE).string();
}

// Inputs that tell the native kernels from the reference operations apart.
struct Inputs {
    cv::Mat image;  // 192 x 320
    cv::Mat lr0;
    cv::Mat lr1;
    cv::Mat big0;  // lr0 and lr1 enlarged to 960 x 540
    cv::Mat big1;
    FlowField flow;
    BlendMask mask;
    Tensor tensor;  // every value 100.6 / 255: both paths round it to 101
};

// The generator has a fixed seed, so every call returns the same data, and results from separate
// calls can be compared.
Inputs make_inputs() {
    Inputs in;
    cv::RNG rng(7);
    in.image.create(FLOW_H, FLOW_W, CV_8UC3);
    rng.fill(in.image, cv::RNG::UNIFORM, 0, 256);
    // A clone, because copying a cv::Mat shares its pixels and a change to one image would show up
    // in the other.
    in.lr0 = in.image.clone();
    in.lr1.create(FLOW_H, FLOW_W, CV_8UC3);
    rng.fill(in.lr1, cv::RNG::UNIFORM, 0, 256);
    in.flow = Tensor({1, 4, FLOW_H, FLOW_W});
    // The values run in steps of 0.37 from -1.1 to 1.12, so nearly all displacements fall between
    // pixels, where interpolation matters.
    for (size_t i = 0; i < in.flow.size(); ++i) in.flow[i] = static_cast<float>(i % 7) * 0.37f - 1.1f;
    in.mask = Tensor({1, 1, FLOW_H, FLOW_W}, 0.5f);
    cv::resize(in.lr0, in.big0, cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H));
    cv::resize(in.lr1, in.big1, cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H));
    // Truncating instead of rounding would give 100, so the value also reveals a wrong conversion.
    in.tensor = Tensor({1, 3, 4, 6}, 100.6f / 255.0f);
    return in;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
    // Size and type are compared first because cv::norm throws when they differ. A maximum
    // difference of 0 means that every sample is equal.
    return a.size == b.size && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

bool same(const Tensor& a, const Tensor& b) {
    // Equal shapes make the element counts equal, so the loop cannot index past the end of `b`.
    if (a.shape() != b.shape()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Every operation of `core` gives exactly what the reference operations give.
void expect_reference_results(FrameCore& core) {
    const Inputs in = make_inputs();
    EXPECT_TRUE(same(core.preprocess(in.image), reference_preprocess(in.image)));
    EXPECT_TRUE(same(core.postprocess(in.tensor), reference_postprocess(in.tensor)));
    // A fixed expectation besides the comparison, so an error shared by the core and the reference
    // would still be noticed.
    EXPECT_EQ(core.postprocess(in.tensor).at<cv::Vec3b>(0, 0), cv::Vec3b(101, 101, 101));
    for (const cv::Size size : {cv::Size(FLOW_W, FLOW_H), cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H)})
        EXPECT_TRUE(same(core.warp(in.lr0, in.lr1, in.flow, in.mask, size),
                         reference_warp(in.lr0, in.lr1, in.flow, in.mask, size)));
    EXPECT_TRUE(same(core.warp_full(in.big0, in.big1, in.flow, in.mask),
                     reference_warp_full(in.big0, in.big1, in.flow, in.mask)));
    cv::Mat nudged = in.image.clone();
    // Flipping the lowest bit changes the sample by exactly one level and cannot overflow,
    // whatever its value was.
    nudged.at<cv::Vec3b>(0, 0)[0] ^= 1;  // one sample differs by one level
    EXPECT_TRUE(core.is_duplicate(in.image, in.image));
    EXPECT_FALSE(core.is_duplicate(in.image, in.lr1));
    // The reference counts any difference with a threshold of 0 (1 of 960 samples > 0.1 %)...
    EXPECT_EQ(core.is_duplicate(in.image, nudged, 8, 0, 0.001), reference_dedup(in.image, nudged, 8, 0, 0.001));
    // With a step of 8 the 320 x 192 image gives 40 * 24 = 960 samples, and pixel (0, 0) is one of
    // them. One changed sample is 1 / 960, about 0.00104, just above the limit of 0.001, so the
    // images are not duplicates.
    EXPECT_FALSE(core.is_duplicate(in.image, nudged, 8, 0, 0.001));
}

// Every operation of `core` gives what a TurboCore on the native library gives.
void expect_native_results(FrameCore& core) {
    // A separate stream, so the load message of this second TurboCore does not land among the
    // lines of the core under test.
    std::ostringstream turbo_lines;
    TurboCore turbo(native_library(), turbo_lines);
    // A failure leaves only this helper; the calling test goes on with its cleanup checks.
    ASSERT_TRUE(turbo.available());
    // The context gets the same output size as the one the caller set up in `core`, so that the
    // two run under equal conditions.
    turbo.init_context(UPSCALE_OUT_W, UPSCALE_OUT_H);
    const Inputs in = make_inputs();
    EXPECT_TRUE(same(core.preprocess(in.image), turbo.preprocess(in.image)));
    EXPECT_TRUE(same(core.postprocess(in.tensor), turbo.postprocess(in.tensor)));
    EXPECT_EQ(core.postprocess(in.tensor).at<cv::Vec3b>(0, 0), cv::Vec3b(101, 101, 101));
    // The warp tells the paths apart: the library interpolates from unquantised positions.
    const cv::Size size(FLOW_W, FLOW_H);
    const cv::Mat warped = core.warp(in.lr0, in.lr1, in.flow, in.mask, size);
    EXPECT_TRUE(same(warped, turbo.warp(in.lr0, in.lr1, in.flow, in.mask, size)));
    // Needed to give the comparison above its meaning: if both paths gave the same pixels, it
    // could not show which one ran.
    EXPECT_FALSE(same(warped, reference_warp(in.lr0, in.lr1, in.flow, in.mask, size)));
    EXPECT_TRUE(same(core.warp_full(in.big0, in.big1, in.flow, in.mask),
                     turbo.warp_full(in.big0, in.big1, in.flow, in.mask)));
    // ...and so does the library.
    cv::Mat nudged = in.image.clone();
    nudged.at<cv::Vec3b>(0, 0)[0] ^= 1;
    // Same sampling as in the reference check: a single sample one level off must be enough to
    // reject the pair.
    EXPECT_FALSE(core.is_duplicate(in.image, nudged, 8, 0, 0.001));
    turbo.cleanup();
}

struct Outcome {
    const char* name;
    const char* loader;
    bool native_present;
    // True when either the loader answered or the native library took over; false only when both
    // are missing, in which case the operations still run on the reference path.
    bool available;
    const char* device_name;
    // Stays false when the loader answers, even if the native library is present.
    bool has_fallback;
};

void PrintTo(const Outcome& c, std::ostream* os) {
    *os << c.name;
}

class VulkanCoreOutcome : public ::testing::TestWithParam<Outcome> {};

TEST_P(VulkanCoreOutcome, LinesNameAndWhereTheOperationsRun) {
    const Outcome& o = GetParam();
    // Only the cases that would execute native code are skipped on such a processor; the others
    // need nothing beyond the reference operations.
    if (o.has_fallback && !cpu_supports_avx2()) GTEST_SKIP() << "the native library needs AVX2";
    const std::string library = o.native_present ? native_library() : NO_LIBRARY;
    std::ostringstream out;
    VulkanCore core(o.loader, library, out);

    EXPECT_EQ(core.available(), o.available);
    EXPECT_EQ(core.device_name(), o.device_name);
    EXPECT_FALSE(core.has_native_vulkan());
    // fallback() is null unless the native library was chosen, which is why the later uses of the
    // pointer are guarded by has_fallback.
    EXPECT_EQ(core.fallback() != nullptr, o.has_fallback);

    // Taken before init_context() and the operations, so the checks below see just what the
    // constructor printed.
    const std::string lines = out.str();
    if (std::string(o.device_name).rfind("Vulkan ", 0) == 0) {
        // No TurboCore is built, even with the native library present.
        EXPECT_EQ(lines, std::string(READY_LINE) + o.device_name + "\n");
    } else if (o.has_fallback) {
        // The whole text is compared, so exactly these three lines appear, in the order of the
        // attempts.
        EXPECT_EQ(lines, std::string(TRYING_LINE) + "  [TurboCore] Loaded " + library + " (v4.0.0)\n" +
                             USING_LINE);
    } else {
        EXPECT_EQ(lines.rfind(TRYING_LINE, 0), 0u) << lines;
        EXPECT_NE(lines.find("  [TurboCore] DLL not found: " + library + "\n"), std::string::npos) << lines;
        EXPECT_EQ(lines.find(USING_LINE), std::string::npos);
        // The last line, tagged like the others, says the reference path is used.
        const std::string last = lines.substr(lines.rfind('\n', lines.size() - 2) + 1);
        EXPECT_EQ(last.rfind("  [VulkanCore] ", 0), 0u) << last;
        EXPECT_NE(last.find("reference path"), std::string::npos) << last;
    }

    core.init_context(UPSCALE_OUT_W, UPSCALE_OUT_H, FLOW_W, FLOW_H);
    if (o.has_fallback) {
        // The context belongs to the TurboCore behind the core, and init_context() has to be
        // passed on to it before the native operations are compared.
        EXPECT_TRUE(core.fallback()->has_context());
        expect_native_results(core);
    } else {
        // Reached both when the loader answered and when nothing was found: a ready Vulkan loader
        // changes the name and the lines, not where the operations run.
        expect_reference_results(core);
    }
    core.cleanup();
    if (o.has_fallback) {
        // cleanup() releases the context but keeps the fallback object, so the pointer can still
        // be used here.
        EXPECT_FALSE(core.fallback()->has_context());
    }
    core.cleanup();  // a second cleanup does nothing
    EXPECT_EQ(core.available(), o.available);  // the outcome never changes
}

// Each kind of loader is paired with a present and an absent library, except the variant stub,
// which is tried only with the library present.
INSTANTIATE_TEST_SUITE_P(
    StubLoaders, VulkanCoreOutcome,
    ::testing::Values(
        Outcome{"VersionWithNative", QEX_VULKAN_STUB_VERSION, true, true, "Vulkan 1.3.275", false},
        Outcome{"VersionWithoutNative", QEX_VULKAN_STUB_VERSION, false, true, "Vulkan 1.3.275", false},
        Outcome{"VariantWithNative", QEX_VULKAN_STUB_VARIANT, true, true, "Vulkan 1.3.275", false},
        Outcome{"ErrorWithNative", QEX_VULKAN_STUB_ERROR, true, true, "AVX2 DLL (fallback)", true},
        Outcome{"ErrorWithoutNative", QEX_VULKAN_STUB_ERROR, false, false, "none", false},
        Outcome{"NoEntryPointWithNative", QEX_VULKAN_STUB_LEGACY, true, true, "AVX2 DLL (fallback)", true},
        Outcome{"NoEntryPointWithoutNative", QEX_VULKAN_STUB_LEGACY, false, false, "none", false},
        Outcome{"NoLoaderWithNative", "/nonexistent/libvulkan.so.1", true, true, "AVX2 DLL (fallback)", true},
        Outcome{"NoLoaderWithoutNative", "/nonexistent/libvulkan.so.1", false, false, "none", false}),
    [](const ::testing::TestParamInfo<Outcome>& info) { return std::string(info.param.name); });

TEST(VulkanVersionName, DecodesTheFieldsAndIgnoresTheVariant) {
    struct Case {
        uint32_t packed;
        const char* name;
    };
    // The low 12 bits are the patch, the next 10 the minor, the next 7 the major and the top 3 the
    // variant. In 0x403113 that gives 0x113 = 275, then 3, then 1; 0x20403113 and 0xE0403113
    // differ only in the variant. 0x1FFFFFFF fills every field but the variant, so a mask of the
    // wrong width would show.
    for (const Case& c : {Case{0x403113u, "Vulkan 1.3.275"}, Case{0x20403113u, "Vulkan 1.3.275"},
                          Case{0xE0403113u, "Vulkan 1.3.275"}, Case{0u, "Vulkan 0.0.0"},
                          Case{0x1FFFFFFFu, "Vulkan 127.1023.4095"}, Case{0x00400000u, "Vulkan 1.0.0"},
                          Case{0x00402000u, "Vulkan 1.2.0"}})
        EXPECT_EQ(vulkan_version_name(c.packed), c.name) << std::hex << c.packed;
}

TEST(VulkanProbe, AnswersOnlyForAWorkingEntryPoint) {
    EXPECT_EQ(probe_vulkan(QEX_VULKAN_STUB_VERSION), "Vulkan 1.3.275");
    EXPECT_EQ(probe_vulkan(QEX_VULKAN_STUB_VARIANT), "Vulkan 1.3.275");
    // A loader that can be opened but whose version call reports an error counts as no Vulkan,
    // just like one without the entry point.
    EXPECT_EQ(probe_vulkan(QEX_VULKAN_STUB_ERROR), std::nullopt);
    EXPECT_EQ(probe_vulkan(QEX_VULKAN_STUB_LEGACY), std::nullopt);
    EXPECT_EQ(probe_vulkan("/nonexistent/libvulkan.so.1"), std::nullopt);
    // The file exists, so this covers a failed load as opposed to a missing path.
    EXPECT_EQ(probe_vulkan(QEX_SOURCE_DIR "/tests/ultra/stub_vulkan_loader.c"), std::nullopt);  // not a library
}

TEST(VulkanProbe, SystemLoaderGivesAVersionNameOrNothing) {
    // The machine decides which; either way the probe neither throws nor prints.
    testing::internal::CaptureStdout();
    const std::optional<std::string> name = probe_vulkan();
    // The capture has to be ended before the checks below, and it must be empty even if loading
    // failed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    if (name) {
        // Only the form can be checked, because the version depends on the installed loader.
        EXPECT_TRUE(test::shape_matches(*name, "Vulkan ~.~.~")) << *name;
    }
}

}  // namespace
}  // namespace qex
