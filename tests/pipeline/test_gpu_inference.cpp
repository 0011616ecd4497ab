// SPDX-License-Identifier: GPL-3.0-or-later
// Inference through the runtime's WebGPU provider on a real Vulkan driver: Mesa's software
// driver, which the test environment names (VK_ICD_FILENAMES) and opts into
// (QEX_ALLOW_SOFTWARE_GPU=1). Every test runs in a process of its own, so a test may point the
// Vulkan loader elsewhere before the first WebGPU session of its process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "core/base_dir.hpp"
#include "core/session_factory.hpp"
#include "core/turbo_core.hpp"
#include "pipeline/device_selection.hpp"
#include "platform/gpu_adapters.hpp"

namespace qex {
namespace {

// A textured frame with a bright block that moves by `step`: smooth and sharp content alike.
cv::Mat textured_frame(int step, cv::Size size) {
    cv::Mat image(size, CV_8UC3);
    for (int y = 0; y < image.rows; ++y) {
        auto* row = image.ptr<cv::Vec3b>(y);
        for (int x = 0; x < image.cols; ++x) {
            const int u = x - 2 * step;
            row[x] = cv::Vec3b(static_cast<uint8_t>(128 + 100 * std::sin(u / 9.0) * std::cos(y / 7.0)),
                               static_cast<uint8_t>((u * 3 + y) & 255), static_cast<uint8_t>(((u / 16 + y / 16) % 2) * 200));
        }
    }
    cv::rectangle(image, cv::Rect(40 + 3 * step, 50, 60, 40), cv::Scalar(250, 240, 230), cv::FILLED);
    return image;
}

double max_abs_difference(const Tensor& a, const Tensor& b) {
    EXPECT_EQ(a.shape(), b.shape());
    double worst = 0.0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        worst = std::max(worst, static_cast<double>(std::abs(a.data()[i] - b.data()[i])));
    }
    return worst;
}

bool test_driver_named() {
    const char* icd = std::getenv("VK_ICD_FILENAMES");
    return icd != nullptr && std::filesystem::exists(icd);
}

class SoftwareGpu : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test_driver_named()) << "VK_ICD_FILENAMES must name the test driver (scripts/setup fetches it)";
    }
};

TEST_F(SoftwareGpu, TheTestDriverIsListedAsASoftwareDevice) {
    const auto adapters = list_gpu_adapters();
    ASSERT_TRUE(adapters.has_value());
    ASSERT_EQ(adapters->size(), 1u);
    EXPECT_EQ(adapters->front().type, GpuAdapterType::Cpu);
    EXPECT_EQ(adapters->front().index, 0);
    EXPECT_EQ(adapters->front().name.rfind("llvmpipe", 0), 0u) << adapters->front().name;
}

TEST_F(SoftwareGpu, ChosenOnlyWithTheOptIn) {
    DeviceProbeHooks hooks = system_device_probe_hooks();
    ASSERT_TRUE(hooks.allow_software_gpu) << "the test environment sets QEX_ALLOW_SOFTWARE_GPU=1";
    const std::string name = list_gpu_adapters().value().at(0).name;

    const DeviceChoice chosen = detect_igpu_device_id(hooks);
    EXPECT_EQ(chosen.device_id, 0);
    EXPECT_EQ(chosen.text, "iGPU (auto-detected, Vulkan adapter 0: " + name + ")");

    hooks.allow_software_gpu = false;
    const DeviceChoice refused = detect_igpu_device_id(hooks);
    EXPECT_EQ(refused.device_id, std::nullopt);
    EXPECT_EQ(refused.text, "No GPU adapter: only the software Vulkan device \"" + name +
                                "\", which is not used for inference");
}

// Both models on WebGPU give what they give on the CPU: images within one level, flow within
// 0.05 pixel, mask within 0.01.
TEST_F(SoftwareGpu, BothModelsMatchTheCpuProvider) {
    std::ostringstream quiet;
    TurboCore core(std::nullopt, quiet);
    const SessionSettings settings{SessionOptionsKind::Worker, 2, false};
    int fallbacks = 0;
    const CpuFallbackFn count = [&fallbacks](const std::string&) { ++fallbacks; };

    InferenceSession espcn_cpu(base_path(ESPCN_ONNX), settings, cpu_only_providers());
    InferenceSession espcn_gpu(base_path(ESPCN_ONNX), settings, webgpu_providers(), count);
    EXPECT_EQ(espcn_gpu.providers().front(), WEBGPU_PROVIDER);
    const Tensor lr = core.preprocess(textured_frame(0, {UPSCALE_IN_W, UPSCALE_IN_H}));
    const cv::Mat up_cpu = core.postprocess(espcn_cpu.run({{espcn_cpu.input_names()[0], &lr}}).at(0));
    const cv::Mat up_gpu = core.postprocess(espcn_gpu.run({{espcn_gpu.input_names()[0], &lr}}).at(0));
    ASSERT_EQ(up_cpu.size(), up_gpu.size());
    const double image_levels = cv::norm(up_cpu, up_gpu, cv::NORM_INF);
    std::cout << "  upscaler: largest difference " << image_levels << " levels\n";
    EXPECT_LE(image_levels, 1.0);

    InferenceSession rife_cpu(base_path(RIFE_FLOW_ONNX), settings, cpu_only_providers());
    InferenceSession rife_gpu(base_path(RIFE_FLOW_ONNX), settings, webgpu_providers(), count);
    EXPECT_EQ(rife_gpu.providers().front(), WEBGPU_PROVIDER);
    const Tensor f0 = core.preprocess(textured_frame(0, {FLOW_W, FLOW_H}));
    const Tensor f1 = core.preprocess(textured_frame(4, {FLOW_W, FLOW_H}));
    for (const float t : {0.5f, 0.25f}) {
        const Tensor ts = make_timestep_plane(t);
        const auto on_cpu = rife_cpu.run({{"img0", &f0}, {"img1", &f1}, {"timestep", &ts}});
        const auto on_gpu = rife_gpu.run({{"img0", &f0}, {"img1", &f1}, {"timestep", &ts}});
        ASSERT_EQ(on_cpu.size(), 2u);
        ASSERT_EQ(on_gpu.size(), 2u);
        const double flow_px = max_abs_difference(on_cpu[0], on_gpu[0]);
        const double mask = max_abs_difference(on_cpu[1], on_gpu[1]);
        std::cout << "  flow model at t = " << t << ": largest difference " << flow_px << " px (flow), "
                  << mask << " (mask)\n";
        EXPECT_LE(flow_px, 0.05);
        EXPECT_LE(mask, 0.01);
    }
    EXPECT_EQ(fallbacks, 0);
}

// The worker runs the flow model on a helper thread beside the upscale, so with both models on
// the GPU two sessions of one device run at once: each still gives what it gives alone, run
// after run (the provider's device is not safe for two runs at once, so they take turns).
TEST_F(SoftwareGpu, TwoSessionsRunningFromTwoThreadsAtOnceBothHoldTheirResults) {
    std::ostringstream quiet;
    TurboCore core(std::nullopt, quiet);
    const SessionSettings settings{SessionOptionsKind::Worker, 1, false};
    InferenceSession espcn(base_path(ESPCN_ONNX), settings, webgpu_providers());
    InferenceSession rife(base_path(RIFE_FLOW_ONNX), settings, webgpu_providers());
    ASSERT_EQ(espcn.providers().front(), WEBGPU_PROVIDER);
    ASSERT_EQ(rife.providers().front(), WEBGPU_PROVIDER);
    const Tensor lr = core.preprocess(textured_frame(0, {UPSCALE_IN_W, UPSCALE_IN_H}));
    const Tensor f0 = core.preprocess(textured_frame(0, {FLOW_W, FLOW_H}));
    const Tensor f1 = core.preprocess(textured_frame(4, {FLOW_W, FLOW_H}));
    const Tensor ts = make_timestep_plane(0.5f);
    const auto upscale = [&] { return espcn.run({{espcn.input_names()[0], &lr}}).at(0); };
    const auto flow = [&] { return rife.run({{"img0", &f0}, {"img1", &f1}, {"timestep", &ts}}).at(0); };
    const Tensor upscale_alone = upscale();
    const Tensor flow_alone = flow();

    constexpr int RUNS = 40;
    std::vector<double> upscale_differences(RUNS), flow_differences(RUNS);
    std::thread helper([&] {
        for (int run = 0; run < RUNS; ++run) flow_differences[run] = max_abs_difference(flow(), flow_alone);
    });
    for (int run = 0; run < RUNS; ++run) upscale_differences[run] = max_abs_difference(upscale(), upscale_alone);
    helper.join();
    for (int run = 0; run < RUNS; ++run) {
        EXPECT_EQ(upscale_differences[run], 0.0) << "upscale run " << run;
        EXPECT_EQ(flow_differences[run], 0.0) << "flow run " << run;
    }
}

// Without any Vulkan driver the WebGPU session cannot start: it goes on on the CPU, says so once,
// and computes what a CPU session computes.
TEST(GpuFallback, NoAdapterLeavesTheModelOnTheCpuWithOneLine) {
    ASSERT_EQ(setenv("VK_ICD_FILENAMES", "/nonexistent/no_driver_icd.json", 1), 0);
    std::vector<std::string> reasons;
    const CpuFallbackFn record = [&reasons](const std::string& reason) { reasons.push_back(reason); };
    const SessionSettings settings{SessionOptionsKind::Worker, 1, false};
    InferenceSession gpu(base_path(ESPCN_ONNX), settings, webgpu_providers(), record);
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_NE(reasons[0].find(std::string(WEBGPU_PROVIDER) + " could not start"), std::string::npos) << reasons[0];
    EXPECT_NE(reasons[0].find("espcn_x2_apex.onnx goes on on the CPU"), std::string::npos) << reasons[0];
    EXPECT_EQ(gpu.providers(), std::vector<std::string>{CPU_PROVIDER});

    InferenceSession cpu(base_path(ESPCN_ONNX), settings, cpu_only_providers());
    std::ostringstream quiet;
    TurboCore core(std::nullopt, quiet);
    const Tensor lr = core.preprocess(textured_frame(1, {UPSCALE_IN_W, UPSCALE_IN_H}));
    EXPECT_EQ(max_abs_difference(gpu.run({{gpu.input_names()[0], &lr}}).at(0),
                                 cpu.run({{cpu.input_names()[0], &lr}}).at(0)),
              0.0);
    EXPECT_EQ(reasons.size(), 1u);

    // Without a fallback function the provider is left out as silently as any other that
    // refuses: the CPU serves.
    const InferenceSession silent(base_path(ESPCN_ONNX), settings, webgpu_providers());
    EXPECT_EQ(silent.providers(), std::vector<std::string>{CPU_PROVIDER});
}

// A device lost in the middle of a session (the test layer fails every queue submission after
// the first few): the run that meets it is done again on the CPU, the model stays there, and one
// line says so.
TEST_F(SoftwareGpu, ADeviceLostMidRunMovesTheModelToTheCpu) {
    ASSERT_EQ(setenv("VK_LAYER_PATH", QEX_TEST_LAYER_DIR, 1), 0);
    ASSERT_EQ(setenv("VK_INSTANCE_LAYERS", "VK_LAYER_QEX_device_lost", 1), 0);
    ASSERT_EQ(setenv("QEX_VK_LOSE_AFTER_SUBMITS", "20", 1), 0);
    std::vector<std::string> reasons;
    const CpuFallbackFn record = [&reasons](const std::string& reason) { reasons.push_back(reason); };
    const SessionSettings settings{SessionOptionsKind::Worker, 1, false};
    InferenceSession gpu(base_path(ESPCN_ONNX), settings, webgpu_providers(), record);
    ASSERT_EQ(gpu.providers().front(), WEBGPU_PROVIDER) << "the session started on the GPU";
    ASSERT_TRUE(reasons.empty());

    InferenceSession cpu(base_path(ESPCN_ONNX), settings, cpu_only_providers());
    std::ostringstream quiet;
    TurboCore core(std::nullopt, quiet);
    for (int run = 0; run < 30; ++run) {
        const Tensor lr = core.preprocess(textured_frame(run, {UPSCALE_IN_W, UPSCALE_IN_H}));
        const Tensor expected = cpu.run({{cpu.input_names()[0], &lr}}).at(0);
        const Tensor got = gpu.run({{gpu.input_names()[0], &lr}}).at(0);
        EXPECT_LE(max_abs_difference(got, expected), 1e-5) << "run " << run;
    }
    ASSERT_EQ(reasons.size(), 1u) << "the device was never lost: the layer did not load";
    EXPECT_EQ(reasons[0].rfind(std::string(WEBGPU_PROVIDER) + " failed in a run (", 0), 0u) << reasons[0];
    EXPECT_NE(reasons[0].find("espcn_x2_apex.onnx goes on on the CPU"), std::string::npos) << reasons[0];
    EXPECT_EQ(gpu.providers(), std::vector<std::string>{CPU_PROVIDER});
}

TEST(GpuFallback, NoDriverIsAnEmptyAdapterListAndNoLoaderIsNothing) {
    ASSERT_EQ(setenv("VK_ICD_FILENAMES", "/nonexistent/no_driver_icd.json", 1), 0);
    const auto none = list_gpu_adapters();
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(list_gpu_adapters("/nonexistent/libvulkan.so.1"), std::nullopt);
    DeviceProbeHooks hooks = system_device_probe_hooks();
    EXPECT_EQ(detect_igpu_device_id(hooks).text, NO_VULKAN_ADAPTER_TEXT);
}

}  // namespace
}  // namespace qex
