// SPDX-License-Identifier: GPL-3.0-or-later
// The ultra benchmark: the report's layout, which steps run and are timed on cut and non-cut
// frames, the extra intermediate frames, and the start-up sequence with its option effects.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base_dir.hpp"
#include "tests/ultra/text_shape.hpp"
#include "ultra/ultra_benchmark.hpp"

namespace qex {
namespace {

const std::string RULE(60, '=');

// Empty lines are kept as empty strings, but a final newline adds no extra element: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(BenchmarkReport, LayoutWidthsAndRounding) {
    BenchmarkResult r;
    // The frame count is set independently of the timing lists, which hold one or two values here:
    // the heading and the scene-change line use the count, the averages use the list lengths.
    r.n_frames = 100;
    r.device_name = "Vulkan 1.3.275";
    r.multiplier = 3;
    r.scene_changes = 3;
    // Averages to 1.50. rife_ms is left empty on purpose, so the RIFE line shows how a step
    // without timings is printed.
    r.preprocess_ms = {1.0, 2.0};
    r.espcn_ms = {123.456};
    // 0.125 and 0.375 are exact in binary, so they are true ties and the result does not hang on a
    // representation error.
    r.warp_ms = {0.125};         // a tie: rounds to the even 0.12
    r.scene_detect_ms = {0.375}; // a tie: rounds to the even 0.38
    r.adaptive_ms = {0.001};
    // The average is 20 ms, and 1000 / 20 gives the expected 50.0 fps. The multiplier of 3 does
    // not raise that figure.
    r.total_ms = {25.0, 15.0};
    const std::string expected =
        "\n"
        "    " + RULE + "\n"
        "    QEX v5 ULTRA BENCHMARK RESULTS (100 frames)\n"
        "    " + RULE + "\n"
        "    Backend:          Vulkan 1.3.275\n"
        "    Native Vulkan:    False\n"
        "\n"
        "    Preprocess:         1.50 ms\n"
        "    ESPCN upscale:    123.46 ms\n"
        "    RIFE flow:          0.00 ms\n"
        "    Warp + blend:       0.12 ms\n"
        "    Scene detect:       0.38 ms\n"
        "    Adaptive TS:        0.00 ms\n"
        "    " + std::string(60, '-') + "\n"
        "    Total/frame:       20.00 ms\n"
        "    Output FPS:         50.0 fps\n"
        "    Scene changes:    3/100\n"
        "\n"
        "    Multi-frame:      3x\n"
        "    " + RULE + "\n"
        "    \n";
    EXPECT_EQ(format_benchmark_report(r), expected);
}

TEST(BenchmarkReport, FpsIsBoundedByATenthOfAMillisecond) {
    BenchmarkResult r;
    // No timing list is filled and the multiplier keeps its default, so the report has to cope
    // with zero frames and show 2x.
    r.n_frames = 0;
    r.device_name = "none";
    const std::string report = format_benchmark_report(r);
    EXPECT_NE(report.find("    Total/frame:        0.00 ms\n"), std::string::npos) << report;
    // The average total of 0 is raised to 0.1 ms before dividing: 1000 / 0.1 = 10000, so there is
    // no division by zero.
    EXPECT_NE(report.find("    Output FPS:       10000.0 fps\n"), std::string::npos) << report;
    EXPECT_NE(report.find("    Scene changes:    0/0\n"), std::string::npos) << report;
    EXPECT_NE(report.find("    Multi-frame:      2x\n"), std::string::npos) << report;
}

TEST(BenchmarkReport, AverageOfAnEmptyListIsZero) {
    EXPECT_EQ(average_ms({}), 0.0);
    EXPECT_DOUBLE_EQ(average_ms({1.0, 2.0, 6.0}), 3.0);
}

// A backend that counts its warps; it runs the reference operations (the stub loader answers).
class CountingCore : public VulkanCore {
public:
    explicit CountingCore(std::ostream& out) : VulkanCore(QEX_VULKAN_STUB_VERSION, std::nullopt, out) {}
    // The override sees main and intermediate warps alike, because both are made through this
    // object; that is how one counter can cover the two kinds.
    cv::Mat warp(const cv::Mat& lr0, const cv::Mat& lr1, const FlowField& flow, const BlendMask& mask,
                 cv::Size output_size) override {
        ++warps;
        EXPECT_EQ(output_size, cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H));
        // Forwarding to the base class keeps the real result, so the timed step still does its
        // full work.
        return VulkanCore::warp(lr0, lr1, flow, mask, output_size);
    }
    int warps = 0;
};

// Both models are loaded from the base directory with the same settings and provider order.
struct Sessions {
    InferenceSession espcn{base_path(ESPCN_ONNX), SessionSettings{}, directml_first_providers()};
    InferenceSession rife{base_path(RIFE_FLOW_ONNX), SessionSettings{}, directml_first_providers()};
};

Sessions& sessions() {
    // Built on first use and then shared by all cases, so that the models are loaded once per test
    // process.
    static Sessions s;
    return s;
}

struct StepCase {
    const char* name;
    bool detector;
    float detector_threshold;  // 2 makes every frame after the first a cut, -2 none
    int multiplier;            // 2: no interpolator
    bool adaptive;
    int n_frames;
    int cuts;
    // Timings count frames, not warp calls: NoCutThreeTimes has 3 timings but 7 warps, since
    // intermediate warps add no entry of their own.
    size_t warp_timings;
    size_t adaptive_timings;
    int warps;  // main warps plus one per intermediate frame
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StepCase; without it a failing case would be printed as raw bytes.
void PrintTo(const StepCase& c, std::ostream* os) {
    *os << c.name;
}

class BenchmarkSteps : public ::testing::TestWithParam<StepCase> {};

TEST_P(BenchmarkSteps, StepsRunAndAreTimedAsFramesAllow) {
    const StepCase& c = GetParam();
    // The core gets its own stream, so its start-up lines cannot mix with the benchmark output
    // that is compared exactly below.
    std::ostringstream lines;
    CountingCore core(lines);
    // A correlation lies between -1 and 1 and a cut needs a value below the threshold, so 2 and -2
    // force the outcome whatever the frames contain.
    SceneChangeDetector detector(c.detector_threshold);
    // Built for every case but handed over only above 2x. It is declared before the benchmark,
    // which gets a pointer to it, and so outlives it.
    MultiFrameInterpolator interpolator(sessions().rife, c.multiplier);
    AdaptiveTimestep adaptive;
    UltraBenchmark benchmark(core, sessions().espcn, sessions().rife, c.detector ? &detector : nullptr,
                             c.multiplier > 2 ? &interpolator : nullptr, c.adaptive ? &adaptive : nullptr);
    std::ostringstream out;
    const BenchmarkResult r = benchmark.run(c.n_frames, out);

    // run() prints this line and nothing else; the report is formatted separately from the
    // returned result.
    EXPECT_EQ(out.str(), "\n  Running benchmark (" + std::to_string(c.n_frames) + " frames)...\n");
    const size_t n = static_cast<size_t>(c.n_frames);
    EXPECT_EQ(r.n_frames, c.n_frames);
    EXPECT_EQ(r.device_name, "Vulkan 1.3.275");
    EXPECT_FALSE(r.has_native_vulkan);
    EXPECT_EQ(r.multiplier, c.multiplier);
    EXPECT_EQ(r.scene_changes, c.cuts);
    EXPECT_EQ(r.scene_detect_ms.size(), c.detector ? n : 0u);
    EXPECT_EQ(r.preprocess_ms.size(), n);
    EXPECT_EQ(r.espcn_ms.size(), n);
    EXPECT_EQ(r.rife_ms.size(), n);
    EXPECT_EQ(r.total_ms.size(), n);
    // A frame that is a cut skips the warp and adds no entry, so this list can be shorter than the
    // number of frames.
    EXPECT_EQ(r.warp_ms.size(), c.warp_timings);
    EXPECT_EQ(r.adaptive_ms.size(), c.adaptive_timings);
    EXPECT_EQ(core.warps, c.warps);
    // Each frame's total encloses its timed steps.
    for (size_t i = 0; i < n; ++i) {
        EXPECT_GT(r.espcn_ms[i], 0.0);
        // Warp times are left out of the sum: on runs with cuts their index does not match the
        // frame number.
        EXPECT_GE(r.total_ms[i], r.preprocess_ms[i] + r.espcn_ms[i] + r.rife_ms[i]);
    }
}

// The first frame has no predecessor, so 3 frames have 2 gaps. At 4x each gap gets 3 extra warps,
// 3 + 2 * 3 = 9 in all; at 3x it gets 2, which makes 7. With every later frame a cut, only the
// first frame warps and no gap is filled.
INSTANTIATE_TEST_SUITE_P(
    Features, BenchmarkSteps,
    ::testing::Values(
        StepCase{"NoDetectorFourTimes", false, 0.35f, 4, true, 3, 0, 3, 3, 3 + 2 * 3},
        StepCase{"EveryFrameACut", true, 2.0f, 4, true, 3, 2, 1, 1, 1},
        StepCase{"NoCutThreeTimes", true, -2.0f, 3, true, 3, 0, 3, 3, 3 + 2 * 2},
        StepCase{"NoAdaptiveTwoTimes", true, -2.0f, 2, false, 2, 0, 2, 0, 2}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

// The whole start-up sequence in this process, over a few frames.
struct RunCase {
    const char* name;
    UltraOptions options;
    // Whether the [INFO] lines are expected; they are absent only in the case that asks for the
    // benchmark explicitly.
    bool info_lines;
};

void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

class UltraRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(UltraRun, BannerLinesReportAndOptionEffects) {
    const RunCase& c = GetParam();
    // The count is passed directly, so the 100 or 500 frames of UltraOptions::frame_count() play
    // no part here.
    const int n = 3;
    std::ostringstream out;
    run_ultra(c.options, n, out);
    const std::string text = out.str();

    const std::string banner = "\n    " + RULE + "\n      QEX v5.0.0 -- ULTRA\n"
                               "      Vulkan Compute + Experimental Features\n    " + RULE + "\n    \n";
    // rfind with position 0 can match only at the very start, so this is a prefix test. Nothing
    // may be printed before the banner.
    ASSERT_EQ(text.rfind(banner, 0), 0u) << text;
    EXPECT_NE(text.find("  [VulkanCore] ", banner.size()), std::string::npos);

    // The backend named in the information lines is the one the report names.
    const size_t backend_at = text.find("\n  Backend: ");
    ASSERT_NE(backend_at, std::string::npos) << text;
    // 12 is the length of "\n  Backend: ", so the name runs from here to the end of that line.
    const size_t name_at = backend_at + 12;
    const std::string backend_name = text.substr(name_at, text.find('\n', name_at) - name_at);
    // The loader and libraries of the machine decide which of the three names appears, so each of
    // them is accepted.
    EXPECT_TRUE(test::shape_matches(backend_name, "Vulkan ~.~.~") || backend_name == "AVX2 DLL (fallback)" ||
                backend_name == "none")
        << backend_name;

    const std::string multi = std::to_string(c.options.multi);
    const std::string on_adaptive = c.options.no_adaptive ? "False" : "True";
    const std::string on_scene = c.options.no_scene_detect ? "False" : "True";
    // Built as one block and searched as a whole, so the order of the five lines is checked along
    // with their values.
    const std::string info = "  Native Vulkan shaders: False\n  Frame multiplier: " + multi +
                             "x\n  Adaptive timestep: " + on_adaptive + "\n  Scene detection: " +
                             on_scene + "\n  Flow backend: " + flow_backend_name(c.options.flow) + "\n";
    EXPECT_NE(text.find(info), std::string::npos) << text;
    const bool has_info = text.find("\n  [INFO] Standalone V5 pipeline runs in benchmark mode.\n         ") !=
                          std::string::npos;
    EXPECT_EQ(has_info, c.info_lines);
    EXPECT_NE(text.find("\n  Running benchmark (3 frames)...\n"), std::string::npos);

    const size_t report_at = text.find("\n    " + RULE + "\n    QEX v5 ULTRA BENCHMARK RESULTS (3 frames)");
    ASSERT_NE(report_at, std::string::npos) << text;
    const std::vector<std::string> lines = split_lines(text.substr(report_at + 1));
    // This also shows that nothing follows the report, and it must stop the test on failure
    // because the lines are indexed below.
    ASSERT_EQ(lines.size(), 20u) << text;  // the first (empty) line was the split point
    // Six characters with two decimals, so averages up to 999.99 ms fit; a longer one would break
    // the column and fail the match.
    const std::string time = "__#.## ms";
    // Digits, blanks and dots stand for themselves in a shape, so this accepts nothing but an
    // exact zero.
    const std::string zero = "  0.00 ms";
    const std::vector<std::string> shapes = {
        "    " + RULE,
        "    QEX v5 ULTRA BENCHMARK RESULTS (3 frames)",
        "    " + RULE,
        "    Backend:          " + backend_name,
        "    Native Vulkan:    False",
        "",
        "    Preprocess:       " + time,
        "    ESPCN upscale:    " + time,
        "    RIFE flow:        " + time,
        "    Warp + blend:     " + time,
        "    Scene detect:     " + (c.options.no_scene_detect ? zero : time),
        "    Adaptive TS:      " + (c.options.no_adaptive ? zero : time),
        "    " + std::string(60, '-'),
        "    Total/frame:      " + time,
        "    Output FPS:       ___#.# fps",
        std::string("    Scene changes:    ") + (c.options.no_scene_detect ? "0" : "#") + "/3",
        "",
        "    Multi-frame:      " + multi + "x",
        "    " + RULE,
        "    ",
    };
    for (size_t i = 0; i < shapes.size(); ++i)
        EXPECT_TRUE(test::shape_matches(lines[i], shapes[i])) << "line " << i + 2 << ": '" << lines[i] << "'";
    // Scene detection and adaptive timing that ran report a non-zero time.
    if (!c.options.no_scene_detect) {
        // Index 10 is the "Scene detect" line. The time shape would also accept 0.00, hence the
        // extra check.
        EXPECT_EQ(lines[10].find("  0.00 ms"), std::string::npos) << lines[10];
    }
}

// Takes a plain function pointer, to which a lambda without captures converts. Every call starts
// from fresh defaults, so one case's settings cannot leak into the next.
UltraOptions options_with(void (*set)(UltraOptions&)) {
    UltraOptions o;
    set(o);
    return o;
}

INSTANTIATE_TEST_SUITE_P(
    Options, UltraRun,
    ::testing::Values(
        RunCase{"Defaults", UltraOptions{}, true},
        RunCase{"NoSceneDetect", options_with([](UltraOptions& o) { o.no_scene_detect = true; }), true},
        RunCase{"NoAdaptive", options_with([](UltraOptions& o) { o.no_adaptive = true; }), true},
        RunCase{"BenchmarkFourTimes", options_with([](UltraOptions& o) { o.benchmark = true; o.multi = 4; }), false},
        RunCase{"SimulateAndReal", options_with([](UltraOptions& o) { o.simulate = o.real = true; }), true},
        RunCase{"FlowModelThreeTimes", options_with([](UltraOptions& o) { o.flow = FlowBackend::Model; o.multi = 3; }), true},
        RunCase{"FlowDisThreeTimes", options_with([](UltraOptions& o) { o.flow = FlowBackend::Dis; o.multi = 3; }), true},
        RunCase{"FlowHybridThreeTimes", options_with([](UltraOptions& o) { o.flow = FlowBackend::Hybrid; o.multi = 3; }), true}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

TEST(UltraOptions, FrameCountFollowsBenchmarkFlag) {
    UltraOptions o;
    // The default run is the short one; the benchmark flag raises it to 500 frames.
    EXPECT_EQ(o.frame_count(), 100);
    o.benchmark = true;
    EXPECT_EQ(o.frame_count(), 500);
}

}  // namespace
}  // namespace qex
