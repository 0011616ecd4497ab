// SPDX-License-Identifier: GPL-3.0-or-later
// The launcher: banner, configuration lines, the three outcomes of the level choice (stand-in
// Vulkan loaders, with and without the native library) and the command line.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "app/launch_config.hpp"
#include "app/launcher.hpp"
#include "core/base_dir.hpp"
#include "core/frame_types.hpp"
#include "banner_text.hpp"
#include "tests/support/child_process.hpp"

#if QEX_HAVE_ULTRA
#include "ultra/vulkan_core.hpp"
#endif

namespace qex {
namespace {

// Tests the launcher in two ways: by calling its functions with string streams, and by running the
// built program as a child process and checking its exit code and output. The choice of level
// depends on a bring-up callable given to choose_level: an answer from it leads to Ultra, while a
// missing, throwing or unsuccessful one leads to Turbo. Where the real chain is used, it writes to
// the same stream as choose_level, so the order of their lines is checked too. The program is
// expected to end with 0 for help, 2 for a usage error and 1 without a display.
const std::string& BANNER = test::CORVANTA_BANNER;

TEST(Launcher, BannerAndConfigurationLines) {
    std::ostringstream out;
    print_banner(out);
    EXPECT_EQ(out.str(), BANNER);
    std::ostringstream config;
    print_config(full_config(), config);
    EXPECT_EQ(config.str(), "[CONFIG] ULTRA [Vulkan]\n[CONFIG] DLL: True\n");
    const LaunchConfig c = full_config();
    EXPECT_EQ(c.name, "ULTRA");
    EXPECT_EQ(c.pipeline, "v5");
    // The names are C strings, so the characters have to be compared. EXPECT_EQ would compare the
    // pointers.
    EXPECT_STREQ(level_name(PipelineLevel::Ultra), "ultra");
    EXPECT_STREQ(level_name(PipelineLevel::Turbo), "turbo");
}

TEST(Launcher, UltraComponentMissingOrFailingGivesTurbo) {
    std::ostringstream missing;
    EXPECT_EQ(choose_level(full_config(), UltraBringUp{}, missing), PipelineLevel::Turbo);
    EXPECT_EQ(missing.str(), "[CORVANTA] V5 not available, fallback to V4\n");

    std::ostringstream failing;
    // The return type must be written out: a body that just throws would be deduced as returning
    // void and would not fit UltraBringUp.
    const UltraBringUp throws = []() -> UltraChainResult { throw std::runtime_error("cannot load"); };
    EXPECT_EQ(choose_level(full_config(), throws, failing), PipelineLevel::Turbo);
    EXPECT_EQ(failing.str(), "[CORVANTA] V5 not available, fallback to V4\n");
}

#if QEX_HAVE_ULTRA
// The chain as the launcher brings it up, with a chosen loader and native library file.
UltraBringUp chain(const std::string& loader, const std::string& library, std::ostream& out) {
    // The strings are copied because the callable runs after chain has returned, when temporaries
    // passed as arguments may be gone. The stream cannot be copied, so it is held by reference and
    // must outlive the callable.
    return [=, &out] {
        VulkanCore core(loader, library, out);
        return UltraChainResult{core.available(), core.device_name()};
    };
}

const std::string NATIVE = (base_directory() / TURBO_LIBRARY_FILE).string();
const std::string NO_NATIVE = (base_directory() / "no_native_library.so").string();

TEST(Launcher, VulkanAnsweringGivesUltraWithoutTurboCore) {
    std::ostringstream out;
    EXPECT_EQ(choose_level(full_config(), chain(QEX_VULKAN_STUB_VERSION, NATIVE, out), out),
              PipelineLevel::Ultra);
    // The comparison covers the whole text. A native library that was loaded as well would add its
    // own line and fail the test.
    EXPECT_EQ(out.str(),
              "  [VulkanCore] Vulkan compute ready on: Vulkan 1.3.275\n"
              "[CORVANTA] Pipeline: V5 (Vulkan 1.3.275)\n");
}

TEST(Launcher, NativeLibraryWithoutVulkanGivesUltraWithTheFallbackName) {
#if !QEX_HAVE_NATIVE
    GTEST_SKIP() << "native library not in this build";
#endif
    std::ostringstream out;
    EXPECT_EQ(choose_level(full_config(), chain(QEX_VULKAN_STUB_LEGACY, NATIVE, out), out),
              PipelineLevel::Ultra);
    const std::string text = out.str();
    EXPECT_EQ(text.rfind("  [VulkanCore] Vulkan not available, trying AVX2 DLL fallback...\n", 0), 0u) << text;
    EXPECT_NE(text.find("  [TurboCore] Loaded " + NATIVE + " (v4.0.0)\n"), std::string::npos) << text;
    const std::string tail = "  [VulkanCore] Using AVX2 DLL fallback\n"
                             "[CORVANTA] Pipeline: V5 (AVX2 DLL (fallback))\n";
    // Keeps the unsigned subtraction below from wrapping round when the output is shorter than the
    // expected ending.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
}

TEST(Launcher, NeitherVulkanNorNativeGivesTurbo) {
    std::ostringstream out;
    EXPECT_EQ(choose_level(full_config(), chain(QEX_VULKAN_STUB_LEGACY, NO_NATIVE, out), out),
              PipelineLevel::Turbo);
    const std::string text = out.str();
    // The path must be the one handed to the chain, which shows that the fallback was tried before
    // the level dropped to Turbo.
    EXPECT_NE(text.find("  [TurboCore] DLL not found: " + NO_NATIVE + "\n"), std::string::npos) << text;
    const std::string tail = "[CORVANTA] V5 init failed, fallback to V4\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    EXPECT_EQ(text.find("Pipeline: V5"), std::string::npos);
}
#endif

TEST(LauncherProgram, AnyArgumentIsAUsageErrorAfterTheBanner) {
    // Covers a lone option, a bare word and two arguments together. Just the first entry spells
    // out its type, and the others are converted to it.
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--tier"}, {"x"}, {"--quick"}, {"-v", "y"}}) {
        std::vector<std::string> argv{QEX_CORVANTA_EXE};
        argv.insert(argv.end(), extra.begin(), extra.end());
        test::ChildProcess child(argv);
        ASSERT_EQ(child.wait(test::ChildProcess::Seconds(90)), 2) << extra[0];
        EXPECT_EQ(child.output(), BANNER) << "nothing after the banner on standard output";
        EXPECT_NE(child.errors().find("Usage: corvanta"), std::string::npos) << child.errors();
    }
}

TEST(LauncherProgram, HelpPrintsTheDescriptionAndExitsZero) {
    test::ChildProcess child({QEX_CORVANTA_EXE, "--help"});
    ASSERT_EQ(child.wait(test::ChildProcess::Seconds(90)), 0);
    const std::string out = child.output();
    EXPECT_EQ(out.rfind(BANNER, 0), 0u) << out;
    EXPECT_NE(out.find("Corvanta - Main Entry Point"), std::string::npos) << out;
    // Help must end the program before the configuration lines are printed.
    EXPECT_EQ(out.find("[CONFIG]"), std::string::npos) << out;
}

TEST(LauncherProgram, WithoutADisplaySaysSoAndEnds) {
    // Both variables are overridden for the child, since either one left over from the test's own
    // environment could lead it to a desktop.
    test::ChildProcess child({QEX_CORVANTA_EXE}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    ASSERT_EQ(child.wait(test::ChildProcess::Seconds(90)), 1);
    const std::string out = child.output();
    // Unlike a usage error, a missing display is noticed after the configuration has been printed,
    // so those lines belong to the expected start.
    EXPECT_EQ(out.rfind(BANNER + "[CONFIG] ULTRA [Vulkan]\n[CONFIG] DLL: True\n", 0), 0u) << out;
    // Just the tag is checked, because the rest of the line depends on which level the machine
    // running the test can offer.
    EXPECT_NE(out.find("[CORVANTA] "), std::string::npos) << out;
    EXPECT_NE(child.errors().find("No display"), std::string::npos) << child.errors();
}

}  // namespace
}  // namespace qex
