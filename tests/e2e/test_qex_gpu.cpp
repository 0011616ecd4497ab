// SPDX-License-Identifier: GPL-3.0-or-later
// qex over the test game with its models on the runtime's WebGPU provider, on Mesa's software
// Vulkan driver (scripts/setup unpacks it under third_party/test-vulkan): used only with the
// opt-in QEX_ALLOW_SOFTWARE_GPU=1, and refused with a line saying why without it.
#include <string>

#include "tests/e2e/qex_session.hpp"

namespace qex::test {
namespace {

constexpr double GPU_START_TIMEOUT = 240.0;  // shaders compile on the CPU before the first frame

std::map<std::string, std::string> with_test_driver(std::map<std::string, std::string> env, bool opt_in) {
    env["VK_ICD_FILENAMES"] = std::string(QEX_SOURCE_DIR) + "/third_party/test-vulkan/lvp_icd.json";
    env["QEX_ALLOW_SOFTWARE_GPU"] = opt_in ? "1" : "";  // an empty value leaves it unset
    return env;
}

bool has_line(const std::string& output, const std::string& line) {
    return output.find("\n" + line + "\n") != std::string::npos;
}

// The flow model is chosen explicitly: the default flow backend (DIS) runs no model.
TEST(QexGpu, WithTheOptInBothModelsRunOnWebGpu) {
    ASSERT_TRUE(std::filesystem::exists(std::string(QEX_SOURCE_DIR) + "/third_party/test-vulkan/lvp_icd.json"))
        << "run scripts/setup: it unpacks the test Vulkan driver";
    GameDesktop desktop(1280, 720, 30, 1280, 720);
    // The fixed path upscales every frame (at the game's size a game covering the screen is shown
    // as it is).
    auto qex = start_qex({"--no-overlay", "--duration", "6", "--flow", "model", "--frame-path", "fixed"},
                         with_test_driver(desktop.server.env(), true));
    ASSERT_TRUE(qex->wait_for_output("  QEX v4 is running!", Seconds(GPU_START_TIMEOUT)))
        << qex->output() << "\n--- stderr ---\n" << qex->errors();
    EXPECT_EQ(qex->wait(Seconds(120)), 0) << qex->output() << "\n--- stderr ---\n" << qex->errors();
    const std::string out = qex->output();
    EXPECT_TRUE(out.find("\n  iGPU (auto-detected, Vulkan adapter 0: llvmpipe") != std::string::npos) << out;
    EXPECT_TRUE(has_line(out, "  [AIWorker] ESPCN x2 on WebGpuExecutionProvider (iGPU)")) << out;
    EXPECT_TRUE(has_line(out, "  [AIWorker] RIFE flow on WebGpuExecutionProvider (iGPU)")) << out;
    EXPECT_EQ(out.find("goes on on the CPU"), std::string::npos) << out;
    EXPECT_GT(report_number(out, "Avg ESPCN:"), 0.0) << "the upscaler ran during the session";
}

TEST(QexGpu, WithoutTheOptInTheSoftwareDeviceIsRefusedAndTheCpuServes) {
    GameDesktop desktop(1280, 720, 30, 1280, 720);
    auto qex = start_qex({"--no-overlay", "--duration", "3", "--flow", "model"}, with_test_driver(desktop.server.env(), false));
    ASSERT_TRUE(qex->wait_for_output("  QEX v4 is running!", Seconds(90))) << qex->output() << qex->errors();
    EXPECT_EQ(qex->wait(Seconds(60)), 0) << qex->output() << "\n--- stderr ---\n" << qex->errors();
    const std::string out = qex->output();
    EXPECT_TRUE(out.find("\n  [Engine] iGPU not available: No GPU adapter: only the software Vulkan device "
                         "\"llvmpipe") != std::string::npos) << out;
    EXPECT_TRUE(has_line(out, "  [AIWorker] ESPCN x2 on CPUExecutionProvider (CPU)")) << out;
    EXPECT_TRUE(has_line(out, "  [AIWorker] RIFE flow on CPUExecutionProvider (CPU)")) << out;
}

}  // namespace
}  // namespace qex::test
