// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <unistd.h>

#include <iostream>
#include <stdexcept>

#include "core/session_factory.hpp"
#include "pipeline/device_selection.hpp"

namespace qex {
namespace {

using Providers = std::vector<std::string>;

// What a probe session on one adapter does.
enum class Adapter { Serves, FallsBack, Fails };

// One row of the decision table: the simulated machine first, then the expected choice, text and
// probes. The defaults describe a machine that offers DirectML but whose two adapters both refuse,
// so a row names only what differs. Designated initializers must follow declaration order, so
// moving a field here means reordering the rows that set it.
struct DeviceCase {
    const char* name = "";
    bool runtime = true;
    bool list_throws = false;
    Providers offered = {DML_PROVIDER, CPU_PROVIDER};
    bool model_exists = true;
    Adapter adapter0 = Adapter::Fails;
    Adapter adapter1 = Adapter::Fails;
    // Empty means that no device may be chosen.
    std::optional<int> device_id = std::nullopt;
    std::string text = "";
    std::vector<int> probed = {};  // adapters tried, in order
    // The WebGPU path: the Vulkan adapters (nothing: no loader), the opt-in for a software
    // device, what a WebGPU probe session does, and how many were opened.
    std::optional<std::vector<GpuAdapter>> adapters = std::vector<GpuAdapter>{};
    bool allow_software = false;
    Adapter webgpu = Adapter::Fails;
    int webgpu_probes = 0;
};

// Filled in by the hooks while detection runs. They hold it by reference, so it has to outlive
// them.
struct Recorder {
    std::vector<int> probed;
    std::vector<std::string> models;
    int webgpu_probes = 0;
};

// Leaves out DML_PROVIDER, because a runtime that offers both is decided by the DirectML rows.
const Providers kWebGpuOffered = {WEBGPU_PROVIDER, CPU_PROVIDER};
// The leading number is the adapter index, which a WebGPU row expects back as device_id: choosing
// kIntel gives 1. kLlvmpipe and kRadeon both carry 0, so the row that lists a Radeon beside a
// software device writes out its own entry with index 2.
const GpuAdapter kLlvmpipe{0, "llvmpipe (LLVM 15.0.6, 256 bits)", GpuAdapterType::Cpu};
const GpuAdapter kIntel{1, "Intel(R) UHD Graphics 620 (KBL GT2)", GpuAdapterType::Integrated};
const GpuAdapter kRadeon{0, "AMD Radeon RX 6600 (RADV NAVI23)", GpuAdapterType::Discrete};

// Turns a row into fake probe hooks. Each lambda keeps its own copy of the row, while `rec` is
// shared, so the test sees what was probed after detection returns.
DeviceProbeHooks hooks_for(const DeviceCase& c, Recorder& rec) {
    DeviceProbeHooks hooks;
    hooks.runtime_loaded = [c] { return c.runtime; };
    hooks.available_providers = [c]() -> Providers {
        if (c.list_throws) throw std::runtime_error("cannot list providers");
        return c.offered;
    };
    // Any file that exists serves as the probing model here; the sessions are simulated.
    hooks.flow_model_path = c.model_exists ? std::string(QEX_SOURCE_DIR) + "/tests/pipeline/CMakeLists.txt"
                                           : "/nonexistent/rife_nano_s_flow_320x192.onnx";
    // The attempt is recorded before its outcome is decided, so an adapter that refuses still
    // counts as probed: NoAdapterServes expects {0, 1}.
    hooks.session_providers = [c, &rec](const std::string& model, int device_id) -> Providers {
        rec.probed.push_back(device_id);
        rec.models.push_back(model);
        switch (device_id == 0 ? c.adapter0 : c.adapter1) {
            case Adapter::Serves: return {DML_PROVIDER, CPU_PROVIDER};
            // The session opens here but without DirectML, and the table treats that as not found,
            // the same as a refusal.
            case Adapter::FallsBack: return {CPU_PROVIDER};
            case Adapter::Fails: break;
        }
        // A refusal is an exception, not an empty list, so detection has to catch it and carry on
        // to the next adapter.
        throw std::runtime_error("adapter refused");
    };
    // No value and an empty list are different answers: no value leads to NO_VULKAN_TEXT, while
    // the default empty list is a loader without adapters and leads to NO_VULKAN_ADAPTER_TEXT.
    hooks.gpu_adapters = [c] { return c.adapters; };
    hooks.allow_software_gpu = c.allow_software;
    // Takes no adapter index, unlike the DirectML probe, so the rows check how many sessions were
    // opened and not on which adapter.
    hooks.webgpu_session_providers = [c, &rec](const std::string& model) -> Providers {
        ++rec.webgpu_probes;
        rec.models.push_back(model);
        switch (c.webgpu) {
            case Adapter::Serves: return {WEBGPU_PROVIDER, CPU_PROVIDER};
            case Adapter::FallsBack: return {CPU_PROVIDER};
            case Adapter::Fails: break;
        }
        throw std::runtime_error("no WebGPU adapter");
    };
    return hooks;
}

class DeviceChoiceTable : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceChoiceTable, FirstMatchingRowDecides) {
    const DeviceCase& c = GetParam();
    Recorder rec;
    const DeviceChoice choice = detect_igpu_device_id(hooks_for(c, rec));
    EXPECT_EQ(choice.device_id, c.device_id);
    EXPECT_EQ(choice.text, c.text);
    EXPECT_EQ(rec.probed, c.probed);
    EXPECT_EQ(rec.webgpu_probes, c.webgpu_probes);
    // Runs zero times for rows that open no session. Calling hooks_for again only builds lambdas
    // to read the path from; it adds nothing to `rec.models`, which is being iterated.
    for (const auto& model : rec.models) EXPECT_EQ(model, hooks_for(c, rec).flow_model_path);
}

// Rows that must not open a session still set their adapters to Serves, so a needless probe would
// show up in the counts. BothServePrefers1 expects {0, 1} although 1 wins: adapter 0 is tried
// first and its success does not end the search.
const std::vector<DeviceCase> kDeviceCases = {
    {.name = "NoRuntime", .runtime = false, .text = NO_RUNTIME_TEXT},
    {.name = "DirectMLNotListed", .offered = {CPU_PROVIDER}, .text = "DirectML not available"},
    {.name = "ProviderListFails", .list_throws = true, .text = "DirectML not available"},
    {.name = "ModelMissingDefaultsToAdapter1WithoutProbing", .model_exists = false,
     .adapter0 = Adapter::Serves, .adapter1 = Adapter::Serves, .device_id = 1,
     .text = "iGPU (default device_id=1, model not found for probing)"},
    {.name = "NoAdapterServes", .text = "No DirectML devices found", .probed = {0, 1}},
    {.name = "FallbackToAnotherProviderIsNotFound", .adapter0 = Adapter::FallsBack,
     .adapter1 = Adapter::FallsBack, .text = "No DirectML devices found", .probed = {0, 1}},
    {.name = "BothServePrefers1", .adapter0 = Adapter::Serves, .adapter1 = Adapter::Serves,
     .device_id = 1, .text = "iGPU (auto-detected, device_id=1)", .probed = {0, 1}},
    {.name = "Only1Serves", .adapter1 = Adapter::Serves, .device_id = 1,
     .text = "iGPU (auto-detected, device_id=1)", .probed = {0, 1}},
    {.name = "Only0Serves", .adapter0 = Adapter::Serves, .adapter1 = Adapter::FallsBack,
     .device_id = 0, .text = "iGPU (auto-detected, device_id=0)", .probed = {0, 1}},
    // Where the runtime offers WebGPU and not DirectML.
    {.name = "WebGpuWithoutVulkanLoader", .offered = kWebGpuOffered, .text = NO_VULKAN_TEXT,
     .adapters = std::nullopt, .webgpu = Adapter::Serves},
    {.name = "WebGpuLoaderWithoutDriver", .offered = kWebGpuOffered, .text = NO_VULKAN_ADAPTER_TEXT,
     .webgpu = Adapter::Serves},
    {.name = "WebGpuOnlySoftwareDeviceIsNotUsed", .offered = kWebGpuOffered,
     .text = "No GPU adapter: only the software Vulkan device \"llvmpipe (LLVM 15.0.6, 256 bits)\", which is not "
             "used for inference",
     .adapters = std::vector<GpuAdapter>{kLlvmpipe}, .webgpu = Adapter::Serves},
    {.name = "WebGpuSoftwareDeviceWithTheOptIn", .offered = kWebGpuOffered, .device_id = 0,
     .text = "iGPU (auto-detected, Vulkan adapter 0: llvmpipe (LLVM 15.0.6, 256 bits))",
     .adapters = std::vector<GpuAdapter>{kLlvmpipe}, .allow_software = true, .webgpu = Adapter::Serves,
     .webgpu_probes = 1},
    {.name = "WebGpuIntegratedBeforeDiscreteAndSoftware", .offered = kWebGpuOffered, .device_id = 1,
     .text = "iGPU (auto-detected, Vulkan adapter 1: Intel(R) UHD Graphics 620 (KBL GT2))",
     .adapters = std::vector<GpuAdapter>{kRadeon, kIntel, {2, "llvmpipe", GpuAdapterType::Cpu}},
     .allow_software = true, .webgpu = Adapter::Serves, .webgpu_probes = 1},
    {.name = "WebGpuSessionFails", .offered = kWebGpuOffered, .text = NO_WEBGPU_DEVICE_TEXT,
     .adapters = std::vector<GpuAdapter>{kIntel}, .webgpu_probes = 1},
    {.name = "WebGpuSessionServedByTheCpuIsNotFound", .offered = kWebGpuOffered, .text = NO_WEBGPU_DEVICE_TEXT,
     .adapters = std::vector<GpuAdapter>{kIntel}, .webgpu = Adapter::FallsBack, .webgpu_probes = 1},
    {.name = "WebGpuModelMissingTakesTheAdapterWithoutProbing", .offered = kWebGpuOffered, .model_exists = false,
     .device_id = 0, .text = "iGPU (default Vulkan adapter 0: AMD Radeon RX 6600 (RADV NAVI23), model not found for probing)",
     .adapters = std::vector<GpuAdapter>{kRadeon}, .webgpu = Adapter::Serves},
    {.name = "DirectMLIsPreferredWhereBothAreOffered", .offered = {DML_PROVIDER, WEBGPU_PROVIDER, CPU_PROVIDER},
     .adapter0 = Adapter::Serves, .device_id = 0, .text = "iGPU (auto-detected, device_id=0)", .probed = {0, 1},
     .adapters = std::vector<GpuAdapter>{kIntel}, .webgpu = Adapter::Serves},
};

// The row name becomes part of the test name, so names must be unique and contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, DeviceChoiceTable, ::testing::ValuesIn(kDeviceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Both probes write noise, yet only the lines written before and after detection may reach
// standard error.
TEST(DeviceSelection, ProbingSilencesStandardErrorAndRestoresIt) {
    // adapter1 keeps its default Fails, so the noisy probes cover one success and one exception,
    // and device 0 is the expected choice.
    const DeviceCase c{.name = "noisy", .adapter0 = Adapter::Serves};
    Recorder rec;
    DeviceProbeHooks hooks = hooks_for(c, rec);
    // A copy of the original hook, taken before it is replaced. Calling through `hooks` inside the
    // new lambda would make it call itself.
    const auto quiet = hooks.session_providers;
    hooks.session_providers = [quiet](const std::string& model, int device_id) {
        // Both the stream and the raw descriptor, as a runtime might write.
        std::cerr << "stream-noise-" << device_id << std::endl;
        const char raw[] = "raw-noise\n";
        // Descriptor 2 is written directly, which redirecting the std::cerr buffer alone would not
        // silence. The `- 1` drops the terminating zero, leaving 10 bytes.
        EXPECT_EQ(::write(2, raw, sizeof raw - 1), static_cast<ssize_t>(sizeof raw - 1));
        return quiet(model, device_id);
    };
    ::testing::internal::CaptureStderr();
    std::cerr << "before" << std::endl;
    const DeviceChoice choice = detect_igpu_device_id(hooks);
    // Shows that the stream works again once detection returns; without this line, an error stream
    // left silenced would go unnoticed.
    std::cerr << "after" << std::endl;
    const std::string captured = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(choice.device_id, 0);
    EXPECT_EQ(captured, "before\nafter\n");
}

// The Other adapter comes first in the list, yet it is passed over with and without the software
// opt-in. The opt-in only makes the Cpu adapter eligible, and an empty list gives no choice even
// then.
TEST(DeviceSelection, APreferredAdapterIsNeverOfAnUnknownKind) {
    const std::vector<GpuAdapter> odd{{0, "some accelerator", GpuAdapterType::Other}, kLlvmpipe};
    EXPECT_EQ(preferred_gpu_adapter(odd, false), std::nullopt);
    // Stops the test here if there is no value, since the next line dereferences the result.
    ASSERT_TRUE(preferred_gpu_adapter(odd, true).has_value());
    EXPECT_EQ(preferred_gpu_adapter(odd, true)->name, kLlvmpipe.name);
    EXPECT_EQ(preferred_gpu_adapter({}, true), std::nullopt);
}

TEST(DeviceSelection, SystemProbeOnThisRuntimeDoesNotFindDirectML) {
    // The real probe session on a real model: the runtime serves it with the CPU, so the
    // adapter does not count as found.
    const DeviceProbeHooks hooks = system_device_probe_hooks();
    EXPECT_TRUE(hooks.runtime_loaded());
    const Providers served = hooks.session_providers(std::string(QEX_SOURCE_DIR) + "/tests/core/data/scale2.onnx", 1);
    EXPECT_EQ(served, Providers{CPU_PROVIDER});
    // A missing model has its own exception type, so it can be told apart from an adapter that
    // refuses.
    EXPECT_THROW(hooks.session_providers("/nonexistent/model.onnx", 0), ModelFileError);
}

}  // namespace
}  // namespace qex
