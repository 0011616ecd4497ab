// SPDX-License-Identifier: GPL-3.0-or-later
// The real qex given bad input: each case prints its one specified line and ends with its exit
// status, nothing crashes, and nothing runs after the failing step.
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <thread>

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <map>

#include "core/png_file.hpp"
#include "tests/e2e/qex_session.hpp"
#include "tests/support/onnx_writer.hpp"
#include "tests/support/temp_dir.hpp"

namespace qex::test {
namespace {

namespace fs = std::filesystem;

struct UsageCase {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    const char* in_output;  // expected on standard output ("" for nothing at all)
    const char* in_errors;  // expected on standard error
};

class QexUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(QexUsage, EndsBeforeTheBannerWithItsStatus) {
    const UsageCase& c = GetParam();
    auto qex = start_qex(c.arguments, {{"DISPLAY", ""}});
    ASSERT_EQ(qex->wait(Seconds(90)), c.status) << qex->output() << qex->errors();
    if (std::string(c.in_output).empty()) EXPECT_EQ(qex->output(), "");
    else EXPECT_NE(qex->output().find(c.in_output), std::string::npos) << qex->output();
    EXPECT_NE(qex->errors().find(c.in_errors), std::string::npos) << qex->errors();
    EXPECT_EQ(qex->output().find("===="), std::string::npos) << "no banner";
}

INSTANTIATE_TEST_SUITE_P(
    E2E, QexUsage,
    ::testing::Values(
        UsageCase{"Help", {"--help"}, 0, "--cap-fps INT               Software cap on game FPS", ""},
        UsageCase{"UnknownOption", {"--turbo-boost"}, 2, "", "Usage: qex"},
        UsageCase{"FractionalCap", {"--cap-fps", "30.5"}, 2, "", "--cap-fps"},
        UsageCase{"DurationNotANumber", {"--duration", "soon"}, 2, "", "--duration"},
        UsageCase{"SimulateAndReal", {"--simulate", "--real"}, 2, "", "--simulate excludes --real"},
        UsageCase{"UnknownFlowBackend", {"--flow", "farneback"}, 2, "", "--flow"}),
    [](const auto& info) { return std::string(info.param.name); });

// The help of each program (and so its manual page): every option's text in the help column,
// what an option excludes or needs said in words at its end, no line wider than 100 columns.
TEST(HelpText, OptionTextsStayInTheHelpColumn) {
    const std::vector<std::string> programs{bin_program("qex"), bin_program("qex-ultra"), bin_program("corvanta")};
    for (const std::string& program : programs) {
        ChildProcess help({program, "--help"}, {{"DISPLAY", ""}, {"QT_QPA_PLATFORM", "offscreen"}});
        ASSERT_EQ(help.wait(Seconds(60)), 0) << program << help.errors();
        std::istringstream lines(help.output());
        for (std::string line; std::getline(lines, line);) {
            EXPECT_EQ(line.find("Excludes:"), std::string::npos) << program << ": " << line;
            EXPECT_EQ(line.find("Needs:"), std::string::npos) << program << ": " << line;
            EXPECT_LE(line.size(), 100u) << program << ": " << line;
        }
    }
    ChildProcess qex({bin_program("qex"), "--help"}, {{"DISPLAY", ""}});
    qex.wait(Seconds(60));
    EXPECT_NE(qex.output().find("  --real                      Real GPU-free mode (not with --simulate)\n"), std::string::npos)
        << qex.output();
    EXPECT_NE(qex.output().find("  --upscale IN OUT            Upscale the image IN"), std::string::npos) << qex.output();
    EXPECT_NE(qex.output().find("FRAME1 (1) (only with\n                              --interpolate)\n"), std::string::npos)
        << qex.output();
}

TEST(QexStart, AMissingModelFileStopsAtStepOne) {
    ProgramCopy copy;
    // No form of the upscaler: the fatal line names the plain file.
    fs::remove(copy.models() / "espcn_x2_apex.onnx");
    fs::remove(copy.models() / "espcn_x2_apex_phases.onnx");
    fs::remove(copy.models() / "espcn_x2_apex_phases_anysize.onnx");
    ChildProcess qex({copy.program(), "--no-overlay"}, {{"DISPLAY", ""}});
    ASSERT_EQ(qex.wait(Seconds(60)), 1) << qex.output() << qex.errors();
    const std::string out = qex.output();
    const std::string fatal = "[FATAL] ESPCN model not found: " + (copy.models() / "espcn_x2_apex.onnx").string() + "\n";
    // Banner, zero-CUDA line, mode line, the native library's lines, step 1 and its fatal line.
    const size_t banner = out.find("  QEX v4 -- Turbo");
    const size_t cuda = out.find("Zero CUDA");
    const size_t mode = out.find("  Mode: SIMULATE\n");
    const size_t turbo = out.find("  [TurboCore] ");
    const size_t step1 = out.find("[1/3] Loading AI models...\n");
    const size_t failed = out.find(fatal);
    ASSERT_NE(failed, std::string::npos) << out;
    EXPECT_LT(banner, cuda);
    EXPECT_LT(cuda, mode);
    EXPECT_LT(mode, turbo);
    EXPECT_LT(turbo, step1);
    EXPECT_LT(step1, failed);
    EXPECT_EQ(out.find("[2/3]"), std::string::npos);
    EXPECT_EQ(out.substr(failed), fatal) << "nothing after the fatal line";
}

TEST(QexStart, AModelFileThatIsNoModelFailsTheWorkerQuietly) {
    ProgramCopy copy;
    std::ofstream(copy.models() / "rife_nano_s_flow_320x192.onnx", std::ios::trunc) << "not a model at all";
    ChildProcess qex({copy.program(), "--no-overlay", "--flow", "model"}, {{"DISPLAY", ""}});
    ASSERT_EQ(qex.wait(Seconds(60)), 1) << qex.output() << qex.errors();
    EXPECT_NE(qex.output().find("[FATAL] AI worker init failed: "), std::string::npos) << qex.output();
    EXPECT_EQ(qex.output().find("[2/3]"), std::string::npos);
    EXPECT_EQ(qex.errors().find("AI worker init failed"), std::string::npos)
        << "standard error is silenced while the engine starts: " << qex.errors();
}

TEST(QexStart, AFlowModelThatDoesNotFitItsContractIsRefusedAtStepOne) {
    // Before the check this file reached the display loop, whose warp threw (exit 1, no report).
    ProgramCopy copy;
    const fs::path model = copy.models() / "rife_nano_s_flow_320x192.onnx";
    const std::vector<onnx_test::FakeValue> inputs{{"img0", onnx_test::ONNX_FLOAT, {1, 3, 192, 320}, {}},
                                                 {"img1", onnx_test::ONNX_FLOAT, {1, 3, 192, 320}, {}},
                                                 {"timestep", onnx_test::ONNX_FLOAT, {1, 1, 192, 320}, {}}};
    onnx_test::write_onnx_model(model.string(), inputs,
                              {{"flow", onnx_test::ONNX_FLOAT, {1, 4, 192, 320}, {}},
                               {"mask", onnx_test::ONNX_FLOAT, {1, 1, -1, -1}, {1, 1, 96, 160}}});
    ChildProcess qex({copy.program(), "--no-overlay", "--cpu-inference", "--flow", "model"}, {{"DISPLAY", ""}});
    ASSERT_EQ(qex.wait(Seconds(60)), 1) << qex.output() << qex.errors();
    const std::string out = qex.output();
    const size_t fatal = out.find("[FATAL] Model refused: " + model.string() + " does not fit the flow model contract: ");
    ASSERT_NE(fatal, std::string::npos) << out;
    // Its mask has a free size (96 x 160 when run): a free size is refused without running it.
    EXPECT_NE(out.find("output \"mask\" has shape 1x1x?x?, expected 1x1x192x320", fatal), std::string::npos) << out;
    EXPECT_EQ(out.find("[2/3]"), std::string::npos);
}

TEST(QexStart, AnUpscalerWhoseInnerNodesAskForHugeBuffersIsRefusedAtStepOne) {
    // Fixed sizes that fit the contract, but a node inside wants 100 000 copies of the input
    // (155 GB): the first warm-up run is refused by the models' memory limit, nothing is taken.
    ProgramCopy copy;
    fs::remove(copy.models() / "espcn_x2_apex_phases_anysize.onnx");
    fs::remove(copy.models() / "espcn_x2_apex_phases.onnx");
    std::ofstream(copy.models() / "espcn_x2_apex.onnx", std::ios::binary | std::ios::trunc)
        << onnx_test::upscaler_asking_for_copies(100000);
    ChildProcess qex({copy.program(), "--no-overlay", "--cpu-inference"}, {{"DISPLAY", ""}});
    ASSERT_EQ(qex.wait(Seconds(60)), 1) << qex.output() << qex.errors();
    const std::string out = qex.output();
    // What was left of the limit depends on what the other session holds.
    const size_t fatal = out.find("[FATAL] AI worker init failed: espcn_x2_apex.onnx asks for more memory than the "
                                  "1024 MiB the models may take (its Expand node 'node0' asked for 148315 MiB at once, ");
    ASSERT_NE(fatal, std::string::npos) << out;
    EXPECT_NE(out.find(" MiB were left)\n", fatal), std::string::npos) << out;
    EXPECT_EQ(out.find("[2/3]"), std::string::npos);
}

TEST(QexStart, CtrlCWhileTheModelsLoadEndsWithTheReportAndStatusZero) {
    ProgramCopy copy;
    ChildProcess qex({copy.program(), "--no-overlay", "--cpu-inference"}, {{"DISPLAY", ""}});
    ASSERT_TRUE(qex.wait_for_output("[1/3] Loading AI models...", Seconds(60))) << qex.output();
    qex.signal(SIGINT);
    ASSERT_EQ(qex.wait(Seconds(60)), 0) << qex.output() << qex.errors();
    const std::string out = qex.output();
    EXPECT_NE(out.find("  QEX v4 Turbo -- Session Report\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  Game frames:      0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("[3/3]"), std::string::npos) << out;
}

// The end of a run asked for by Ctrl+C, by `kill` (SIGTERM) or by a logout (SIGHUP) is answered
// also while the models warm up, however long a run of them takes (here an upscaler of 3 000
// layers, minutes of work per run): the warm-up run is cancelled, the partial report follows
// and the status is 0 (SIGTERM and SIGHUP ended qex with no report, status 143 and 129; Ctrl+C
// waited for the warm-up's end).
TEST(QexStart, EveryEndRequestDuringASlowWarmUpEndsTheStartWithTheReport) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        ProgramCopy copy;
        fs::remove(copy.models() / "espcn_x2_apex_phases_anysize.onnx");
        fs::remove(copy.models() / "espcn_x2_apex_phases.onnx");  // the plain upscaler's file serves
        std::ofstream(copy.models() / "espcn_x2_apex.onnx", std::ios::binary) << onnx_test::upscaler_of_many_layers(3000, 64);
        ChildProcess qex({copy.program(), "--no-overlay", "--cpu-inference"}, {{"DISPLAY", ""}});
        ASSERT_TRUE(qex.wait_for_output("  [AIWorker] Flow: ", Seconds(90))) << qex.output();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // into the first warm-up run
        qex.signal(signal_number);
        ASSERT_EQ(qex.wait(Seconds(30)), 0) << strsignal(signal_number) << "\n" << qex.output() << qex.errors();
        const std::string out = qex.output();
        EXPECT_NE(out.find("  QEX v4 Turbo -- Session Report\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("[FATAL]"), std::string::npos) << out;
        EXPECT_EQ(out.find("Warmup done"), std::string::npos) << out;
    }
}

// The programs leave no file of their own behind: the bundled runtime wrote a log file
// (mat-debug-PID.log) and a session file into the temporary directory for every process and a
// device id and an event database under ~/.cache, for its telemetry. Each command runs with a
// private home and temporary directory, which hold nothing afterwards but what it was asked to
// write.
TEST(QexFiles, NoProgramLeavesAFileBehind) {
    const test::TempDir home("qex-home");
    const test::TempDir tmp("qex-tmp");
    const test::TempDir work("qex-work");
    const std::string frame = (work / "frame.png").string();
    write_png(frame, cv::Mat(54, 96, CV_8UC3, cv::Scalar(40, 90, 160)));
    GameDesktop desktop(640, 480, 30, 320, 240);
    struct Case {
        std::vector<std::string> argv;
        bool on_the_desktop;
    };
    const fs::path bin = fs::path(bin_program("qex")).parent_path();
    const Case cases[] = {
        {{bin_program("qex"), "--verify"}, false},
        {{bin_program("qex"), "--upscale", frame, (work / "up.png").string()}, false},
        {{(bin / "qex-ultra").string(), "--frames", "2"}, false},
        {{bin_program("qex"), "--no-overlay", "--duration", "3"}, true},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> env = c.on_the_desktop ? desktop.server.env()
                                                                  : std::map<std::string, std::string>{{"DISPLAY", ""}};
        env["HOME"] = home.path().string();
        env["TMPDIR"] = tmp.path().string();
        env["XDG_CACHE_HOME"] = "";
        ChildProcess program(c.argv, env);
        EXPECT_EQ(program.wait(Seconds(120)), 0) << c.argv[1] << "\n" << program.output() << program.errors();
        for (const fs::path& dir : {home.path(), tmp.path()})
            for (const auto& entry : fs::recursive_directory_iterator(dir))
                ADD_FAILURE() << c.argv[0] << " " << c.argv[1] << " left " << entry.path();
    }
}

// The program's directory cannot be read from /proc/self/exe (a private mount namespace with an
// empty /proc), and the current directory holds a planted native library and model files.
class NoOwnDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("unshare -rm true >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "this machine gives no private mount namespace (unshare -rm)";
        _cwd = fs::temp_directory_path() / ("qex_planted_" + std::to_string(getpid()));
        fs::remove_all(_cwd);
        fs::create_directories(_cwd / "models");
        fs::copy_file(QEX_PLANTED_LIBRARY, _cwd / "libqex_turbo_core.so");
        const fs::path bin = fs::path(bin_program("qex")).parent_path();
        for (const auto& model : fs::directory_iterator(bin / "models"))
            fs::copy_file(model.path(), _cwd / "models" / model.path().filename());
        _marker = _cwd / "planted_library_ran";
    }
    void TearDown() override { fs::remove_all(_cwd); }

    // `program` (qex unless given) with `arguments`, from the planted directory, without /proc,
    // on the X display `display` (none unless given).
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& arguments, const std::string& program = "qex",
                                        const std::string& display = "") {
        const fs::path bin = fs::path(bin_program("qex")).parent_path();
        std::vector<std::string> argv{"unshare", "-rm", "sh", "-c",
                                      "mount -t tmpfs none /proc && cd \"$0\" && exec \"$@\"", _cwd.string(),
                                      (bin / program).string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // Without /proc the loader cannot expand $ORIGIN either: the runtime library is named
        // for it here, as a packaged program's launcher would.
        return std::make_unique<ChildProcess>(
            argv, std::map<std::string, std::string>{{"DISPLAY", display},
                                                     {"LD_LIBRARY_PATH", bin.string()},
                                                     {"QEX_PLANTED_MARKER", _marker.string()}});
    }

    fs::path _cwd;
    fs::path _marker;
};

TEST_F(NoOwnDirectory, TheRunStopsWithAFatalLineAndLoadsNothingFromTheCurrentDirectory) {
    auto qex = start({"--no-overlay", "--cpu-inference"});
    ASSERT_EQ(qex->wait(Seconds(60)), 1) << qex->output() << qex->errors();
    EXPECT_NE(qex->output().find("[FATAL] Models not found: the program's own directory is unknown"),
              std::string::npos)
        << qex->output();
    EXPECT_EQ(qex->output().find("[1/3]"), std::string::npos) << qex->output();
    EXPECT_FALSE(fs::exists(_marker)) << "the planted library was loaded";
}

// The panel without its directory: one line and status 1 (it aborted on an uncaught error).
TEST_F(NoOwnDirectory, ThePanelStopsWithAFatalLine) {
    XvfbServer server(800, 600);
    auto panel = start({}, "corvanta", server.env().at("DISPLAY"));
    ASSERT_EQ(panel->wait(Seconds(60)), 1) << panel->output() << panel->errors();
    EXPECT_NE(panel->output().find("[FATAL] Models not found: the program's own directory is unknown"),
              std::string::npos)
        << panel->output();
    EXPECT_FALSE(fs::exists(_marker)) << "the planted library was loaded";
}

TEST_F(NoOwnDirectory, TheNativeLibraryIsNotLoadedAndTheReferencePathServes) {
    auto qex = start({"--test-dll"});
    ASSERT_EQ(qex->wait(Seconds(120)), 0) << qex->output() << qex->errors();
    EXPECT_NE(qex->output().find("  [TurboCore] Failed to load DLL: the program's own directory is unknown"),
              std::string::npos)
        << qex->output();
    EXPECT_FALSE(fs::exists(_marker)) << "the planted library was loaded";
}

TEST(QexStart, NoXDisplayStopsAtStepTwo) {
    auto qex = start_qex({"--no-overlay", "--cpu-inference"}, {{"DISPLAY", ""}});
    ASSERT_EQ(qex->wait(Seconds(90)), 1) << qex->output() << qex->errors();
    const std::string out = qex->output();
    EXPECT_NE(out.find("  [Engine] CPU inference mode\n"), std::string::npos);
    EXPECT_NE(out.find("\n[2/3] Initializing screen capture...\n"
                       "[FATAL] Screen capture init failed: no X display (DISPLAY is not set)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("[3/3]"), std::string::npos);
}

TEST(QexStart, DiagnosticsRunAloneAndEndWithStatusZero) {
    auto qex = start_qex({"--test-dll", "--verify"}, {{"DISPLAY", ""}});
    ASSERT_EQ(qex->wait(Seconds(120)), 0) << qex->output() << qex->errors();
    EXPECT_EQ(qex->output().find("[1/3]"), std::string::npos) << "the driver is never built";
    EXPECT_EQ(qex->output().find("  Mode: "), std::string::npos);
}

}  // namespace
}  // namespace qex::test

namespace qex::test {
namespace {

// --config FILE and --profile NAME read the same settings files; a hand-edited bad value gives
// its warning line and the default, and the run goes on with the settings (here up to the
// missing display).
TEST(QexSettings, ConfigAndProfileFilesAreReadWithWarningsForBadValues) {
    const fs::path home = fs::temp_directory_path() / ("qex_settings_" + std::to_string(getpid()));
    fs::create_directories(home / "corvanta" / "profiles");
    const fs::path file = home / "corvanta" / "profiles" / "SomeGame.toml";
    std::ofstream(file) << "cap_fps = -3\nhud = false\nflow = \"network\"\nmultiplier = 3\n";
    struct Case {
        std::vector<std::string> args;
    };
    const Case cases[] = {{{"--config", file.string()}}, {{"--profile", "SomeGame"}}};
    for (const Case& c : cases) {
        std::vector<std::string> argv{bin_program("qex"), "--no-overlay"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess qex(argv, {{"DISPLAY", ""}, {"XDG_CONFIG_HOME", home.string()}});
        EXPECT_EQ(qex.wait(Seconds(60)), 1) << qex.output();
        const std::string out = qex.output();
        EXPECT_NE(out.find("  [Settings] " + file.string() + ": bad value -3 for cap_fps; using 0\n"), std::string::npos)
            << c.args[0] << "\n" << out;
        EXPECT_NE(out.find("  [Settings] " + file.string() +
                           ": flow network, multiplier 3x, cap 0 fps, HUD off, generation above 45 fps off\n"),
                  std::string::npos) << out;
        EXPECT_NE(out.find("[2/3]"), std::string::npos) << "the run went on";
    }
    // What the command line gives wins over the file, and the line says what runs.
    ChildProcess overridden({bin_program("qex"), "--no-overlay", "--config", file.string(), "--flow", "dis",
                             "--multi", "2", "--cap-fps", "24"},
                            {{"DISPLAY", ""}});
    overridden.wait(Seconds(60));
    EXPECT_NE(overridden.output().find("  [Settings] " + file.string() +
                                       ": flow dis (command line), multiplier 2x (command line), cap 24 fps "
                                       "(command line), HUD off, generation above 45 fps off\n"),
              std::string::npos)
        << overridden.output();
    // A profile not written yet is the defaults, with a line saying so and no warning about an
    // unreadable file; a name close to an existing profile's is named as the likely one.
    ChildProcess fresh({bin_program("qex"), "--no-overlay", "--profile", "NewGame"},
                       {{"DISPLAY", ""}, {"XDG_CONFIG_HOME", home.string()}});
    fresh.wait(Seconds(60));
    EXPECT_EQ(fresh.output().find("cannot be read"), std::string::npos) << fresh.output();
    EXPECT_NE(fresh.output().find("  [Settings] no profile \"NewGame\" (" +
                                  (home / "corvanta" / "profiles" / "NewGame.toml").string() +
                                  "); using the default profile\n"),
              std::string::npos)
        << fresh.output();
    EXPECT_NE(fresh.output().find("  [Settings] defaults: flow "), std::string::npos) << fresh.output();
    ChildProcess typo({bin_program("qex"), "--no-overlay", "--profile", "somegam"},
                      {{"DISPLAY", ""}, {"XDG_CONFIG_HOME", home.string()}});
    typo.wait(Seconds(60));
    EXPECT_NE(typo.output().find("[Settings] no profile \"somegam\" (" +
                                 (home / "corvanta" / "profiles" / "somegam.toml").string() +
                                 "); did you mean \"SomeGame\"? using the default profile\n"),
              std::string::npos)
        << typo.output();
    ChildProcess missing({bin_program("qex"), "--no-overlay", "--config", (home / "none.toml").string()},
                         {{"DISPLAY", ""}});
    missing.wait(Seconds(60));
    EXPECT_NE(missing.output().find("none.toml: cannot be read; using the defaults"), std::string::npos) << missing.output();
    fs::remove_all(home);
}

// A profile made to break the reader (a dotted key of 50 000 parts ran the parser out of stack
// and crashed qex at start) gives one warning line, and the run goes on with the defaults.
TEST(QexSettings, AHostileProfileGivesOneWarningAndTheRunGoesOn) {
    const fs::path file = fs::temp_directory_path() / ("qex_hostile_" + std::to_string(getpid()) + ".toml");
    std::string key = "a";
    for (int k = 1; k < 50000; ++k) key += ".a";
    std::ofstream(file) << key << " = 1\n";
    ChildProcess qex({bin_program("qex"), "--no-overlay", "--config", file.string()}, {{"DISPLAY", ""}});
    EXPECT_EQ(qex.wait(Seconds(60)), 1) << qex.output() << qex.errors();
    const std::string out = qex.output();
    EXPECT_NE(out.find("  [Settings] " + file.string() + ": larger than 64 KiB; using the defaults\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("[2/3]"), std::string::npos) << "the run went on";
    fs::remove(file);
}

// The settings a run starts with reach what it shows: with hud = false no HUD is drawn, with
// the defaults it is.
TEST(QexSettings, TheHudSettingDecidesWhetherTheHudIsDrawn) {
    const fs::path file = fs::temp_directory_path() / ("qex_hud_" + std::to_string(getpid()) + ".toml");
    std::ofstream(file) << "hud = false\n";
    for (const bool hud : {false, true}) {
        GameDesktop desktop(640, 480, 30, 640, 480);
        std::vector<std::string> args{"--no-overlay", "--duration", "30"};
        if (!hud) args.insert(args.end(), {"--config", file.string()});
        auto qex = start_qex(args, desktop.server.env());
        ASSERT_TRUE(qex->wait_for_output("  QEX v4 is running!", Seconds(90))) << qex->output();
        // Once the game's frames are shown (the corner is no longer black), with or without
        // the HUD over them.
        int hud_pixels = -1;
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const cv::Mat shot = screenshot(desktop.server);
            const cv::Mat corner = shot(cv::Rect(0, 0, 400, 40));
            const int black = count_near(corner, cv::Vec3b(0, 0, 0), 10);
            if (size_t(black) > corner.total() / 2) continue;  // nothing shown yet
            hud_pixels = count_near(corner, cv::Vec3b(0, 220, 0), 25) + count_near(corner, cv::Vec3b(0, 220, 220), 25);
            if (!hud || hud_pixels > 30) break;
        }
        if (hud) EXPECT_GT(hud_pixels, 30) << "the HUD is drawn by default";
        else EXPECT_EQ(hud_pixels, 0) << "no HUD with hud = false";
        qex->signal(SIGINT);
        EXPECT_EQ(qex->wait(Seconds(90)), 0);
    }
    fs::remove(file);
}

TEST(QexSettings, ProfileAndConfigTogetherAreAUsageError) {
    ChildProcess qex({bin_program("qex"), "--profile", "a", "--config", "b"}, {{"DISPLAY", ""}});
    EXPECT_EQ(qex.wait(Seconds(90)), 2);
    EXPECT_EQ(qex.output(), "");
}

}  // namespace
}  // namespace qex::test
