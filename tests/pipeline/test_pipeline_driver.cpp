// SPDX-License-Identifier: GPL-3.0-or-later
// The driver without models or a desktop: start-up failures and their lines, the capture
// start-up probe, pause and live figures, and whole runs over a synthetic capture (benchmark
// runs, so no window) ended by time, by the 500-frame limit, by the quit flag and by Ctrl+C.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pipeline/hud.hpp"
#include "pipeline/pipeline_driver.hpp"
#include "tests/pipeline/fake_capture.hpp"
#include "tests/pipeline/fake_presenter.hpp"

namespace qex {
namespace {

namespace fs = std::filesystem;
using testing_support::MovingCapture;
using testing_support::ScriptedCapture;

// A duration of 0.0 sets no time limit: the run that passes it still goes on to its 500th frame.
// The 30-second runs use a duration far beyond the point where they expect to be stopped.
PipelineOptions benchmark_options(double duration) {
    PipelineOptions options;
    options.benchmark = true;
    options.overlay_mode = false;
    options.duration = duration;
    return options;
}

// Reads the acceleration state out of the driver's own output, so the expected lines built from
// the returned tag hold whether or not the accelerated core was loaded on this machine.
std::string accel_in(const std::string& output) {
    return accel_tag(output.find("[TurboCore] Loaded") != std::string::npos);
}

// The value printed after `label` in a closing report (labels fill 18 columns after 2 blanks).
std::optional<std::string> report_value(const std::string& output, const std::string& label) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // rfind with start position 0 can only match at the very beginning, so this is a
        // starts-with test and a label in the middle of a line is not taken.
        if (line.rfind("  " + label, 0) == 0) {
            // Two blanks plus 18 label columns fill indexes 0 to 19, so index 19 must be blank and
            // the value begins at index 20. A line of 20 characters or fewer yields '?' here and '
            // ' below, which fails both checks instead of reading past the end.
            EXPECT_EQ(line.size() > 20 ? line[19] : '?', ' ') << line;
            EXPECT_NE(line.size() > 20 ? line[20] : ' ', ' ') << "values start in column 21: " << line;
            return line.substr(20);
        }
    }
    // An absent label is a normal answer, not a failure: tests use it to check that lines such as
    // the average warp time were left out of the report.
    return std::nullopt;
}

TEST(DriverStart, CaptureThatCannotOpenPrintsTheFatalLine) {
    std::ostringstream out;
    // The factory throws when the driver asks for its capture, so init_capture has to catch the
    // CaptureError, put its message into the fatal line and return false; an escaping exception
    // would fail the test.
    QEXv4Pipeline pipeline({}, out, []() -> std::shared_ptr<DesktopCapture> {
        throw CaptureError("no X display (DISPLAY is not set)");
    });
    EXPECT_FALSE(pipeline.init_capture());
    EXPECT_NE(out.str().find("[FATAL] Screen capture init failed: no X display (DISPLAY is not set)\n"),
              std::string::npos);
}

TEST(DriverStart, CaptureWithoutFramesGivesUpAfterAHundredTries) {
    std::ostringstream out;
    // The script holds no frames at all, so every poll comes back without one. The exact call
    // count below pins the number of tries, and started_fps pins the rate the driver asks of the
    // capture.
    auto capture = std::make_shared<ScriptedCapture>(std::vector<std::shared_ptr<const cv::Mat>>{});
    QEXv4Pipeline pipeline({}, out, [capture] { return capture; });
    EXPECT_FALSE(pipeline.init_capture());
    EXPECT_EQ(capture->calls, 100);
    EXPECT_EQ(capture->started_fps, 120);
    EXPECT_NE(out.str().find("[FATAL] No frames received\n"), std::string::npos);
}

TEST(DriverStart, TheFirstFrameGivesTheScreenSize) {
    std::ostringstream out;
    auto frame = std::make_shared<const cv::Mat>(cv::Mat::zeros(360, 640, CV_8UC3));
    // Two empty polls come before the frame, so init_capture must keep polling. The frame was made
    // as 360 rows by 640 columns, which must come out as width 640 and height 360, not swapped.
    auto capture = std::make_shared<ScriptedCapture>(std::vector<std::shared_ptr<const cv::Mat>>{nullptr, nullptr, frame});
    QEXv4Pipeline pipeline({}, out, [capture] { return capture; });
    ASSERT_TRUE(pipeline.init_capture());
    EXPECT_EQ(pipeline.screen_width(), 640);
    EXPECT_EQ(pipeline.screen_height(), 360);
    EXPECT_NE(out.str().find("  Screen: 640x360\n"), std::string::npos);
}

// Model files of the test's own: each written with `bytes` bytes of junk, or missing (-1).
class ModelFiles {
public:
    // The process id in the directory name keeps test processes running side by side from
    // overwriting or deleting each other's files. A size of 0 would still create an empty file;
    // only a negative size leaves the file missing.
    ModelFiles(int espcn_bytes, int rife_bytes)
        : _dir(fs::temp_directory_path() / ("qex_models_" + std::to_string(getpid()))) {
        fs::create_directories(_dir);
        settings.espcn_path = (_dir / "espcn.onnx").string();
        settings.rife_path = (_dir / "rife.onnx").string();
        settings.flow_backend = FlowBackend::Model;  // the flow model file is needed
        // The stream is a temporary that is flushed and closed at the end of the statement, so the
        // file has its full size before a driver looks at it.
        if (espcn_bytes >= 0) std::ofstream(settings.espcn_path) << std::string(size_t(espcn_bytes), 'z');
        if (rife_bytes >= 0) std::ofstream(settings.rife_path) << std::string(size_t(rife_bytes), 'z');
    }
    ~ModelFiles() { fs::remove_all(_dir); }

    // init_engine of a CPU-inference driver on these files; its lines go to `out`.
    bool init_engine(std::ostringstream& out) const {
        PipelineOptions options;
        options.cpu_inference = true;
        // The driver lives only for this call and is gone before the destructor removes the
        // directory. What remains for the tests is the returned flag and the text in `out`.
        QEXv4Pipeline pipeline(options, out, &DesktopCapture::open, settings);
        return pipeline.init_engine();
    }

    // Public because the tests build their expected lines from the same paths the driver was
    // given.
    AIWorkerSettings settings;

private:
    fs::path _dir;
};

// One of the two sizes is -1 to mark the missing file. The prefix is the fatal line up to the
// path, which the test appends because it differs from process to process.
struct MissingModelCase {
    const char* name;
    int espcn_bytes;
    int rife_bytes;
    const char* fatal_prefix;
};

class DriverEngine : public ::testing::TestWithParam<MissingModelCase> {};

TEST_P(DriverEngine, MissingModelFileEndsInitWithItsFatalLine) {
    const ModelFiles files(GetParam().espcn_bytes, GetParam().rife_bytes);
    std::ostringstream out;
    EXPECT_FALSE(files.init_engine(out));
    // If the upscaler file exists, the missing one must be the flow model. NoFlowModel (1, -1)
    // therefore expects rife_path, and NoUpscaler (-1, 1) expects espcn_path.
    const std::string missing = GetParam().espcn_bytes >= 0 ? files.settings.rife_path : files.settings.espcn_path;
    EXPECT_NE(out.str().find(std::string(GetParam().fatal_prefix) + missing + "\n"), std::string::npos) << out.str();
    // No worker line may appear, which shows that the file check ended the start-up before the
    // worker printed anything.
    EXPECT_EQ(out.str().find("[AIWorker]"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Driver, DriverEngine,
                         ::testing::Values(MissingModelCase{"NoUpscaler", -1, 1, "[FATAL] ESPCN model not found: "},
                                           MissingModelCase{"NoFlowModel", 1, -1, "[FATAL] RIFE flow model not found: "}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DriverEngineInit, AFileThatIsNoModelFailsTheWorkerWithOneLineAndATraceOnStandardError) {
    // Both files exist, so the missing-file checks pass and the failure comes from loading their
    // junk. The sizes also test rounding: 3000 / 1024 is 2.93 and must print as 3 KB, where
    // cutting off would print 2.
    const ModelFiles files(3000, 1024);
    std::ostringstream out;
    // Capturing has to begin before init_engine and end right after it, because the trace goes to
    // the process's standard error and not to `out`.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(files.init_engine(out));
    const std::string errors = testing::internal::GetCapturedStderr();
    const std::string text = out.str();
    EXPECT_NE(text.find("  ESPCN x2: " + files.settings.espcn_path + " (3 KB)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  RIFE flow: " + files.settings.rife_path + " (1 KB)\n"), std::string::npos);
    EXPECT_NE(text.find("  [Engine] CPU inference mode\n"), std::string::npos);
    EXPECT_NE(text.find("[FATAL] AI worker init failed: "), std::string::npos);
    EXPECT_EQ(text.find("[Warp]"), std::string::npos) << "no warp warm-up after a failed worker";
    EXPECT_NE(errors.find("AI worker init failed:"), std::string::npos);
}

TEST(DriverControls, ToggleAndLiveFiguresBeforeAnyFrame) {
    std::ostringstream out;
    QEXv4Pipeline pipeline({}, out);
    EXPECT_TRUE(pipeline.enabled);
    pipeline.toggle();
    EXPECT_FALSE(pipeline.enabled);
    pipeline.toggle();
    EXPECT_TRUE(pipeline.enabled);
    // No frame has passed yet, so this shows the starting figures: counters and timings at 0, but
    // a hit rate of 100% and a game rate of 30.
    pipeline.print_live_stats();
    const std::string text = out.str();
    // Both lines are searched as one string, which also proves their order and that nothing was
    // printed between the two toggles.
    EXPECT_NE(text.find("  [QEX v4] PAUSED\n  [QEX v4] ON\n"), std::string::npos);
    EXPECT_NE(text.find("  [QEX v4 " + accel_in(text) +
                        "] 0fps (30 game) | 0 distinct x2 | espcn 0ms rife 0ms warp 0ms | hit 100% | cache 0% | "
                        "latency 0/0ms\n"),
              std::string::npos)
        << text;
}

class DriverRun : public ::testing::Test {
protected:
    // Runs a driver over a synthetic 640x360 capture and returns everything it printed. `during`
    // runs on a second thread because pipeline.run() blocks this one; it is how a test stops the
    // loop from outside.
    std::string run(PipelineOptions options, double capture_fps = 30.0,
                    const std::function<void(QEXv4Pipeline&)>& during = nullptr) {
        std::ostringstream out;
        auto capture = std::make_shared<MovingCapture>(cv::Size(640, 360), capture_fps);
        QEXv4Pipeline pipeline(options, out, [capture] { return capture; });
        // An ASSERT cannot be used in a function that returns a value, so a failure here is
        // recorded and the run still goes ahead.
        EXPECT_TRUE(pipeline.init_capture());
        std::thread helper;
        if (during) helper = std::thread([&] { during(pipeline); });
        pipeline.run();
        // The helper holds references to `pipeline` and `during`, so it must be joined before this
        // function returns. Without `during` no thread was started and joinable() is false.
        if (helper.joinable()) helper.join();
        // Copied out now because the pipeline is destroyed on return; tests compare it with the
        // printed report and with the trace.
        game_frames = pipeline.total_game_frames();
        return out.str();
    }
    int64_t game_frames = 0;
};

TEST_F(DriverRun, ABenchmarkRunWithoutAWorkerShowsNothingAndReports) {
    const fs::path trace = fs::temp_directory_path() / ("qex_trace_" + std::to_string(getpid()));
    PipelineOptions options = benchmark_options(0.6);
    options.display_trace = trace.string();
    const std::string text = run(options);

    EXPECT_NE(text.find("\n  QEX v4 is running! [SIMULATE] [" + accel_label(accel_in(text) == "TURBO") + "]\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Ctrl+Shift+G = toggle"), std::string::npos) << "no hotkey hint in a benchmark run";
    const std::string rule(60, '=');
    std::string title_block = "\n";
    title_block += rule;
    title_block += "\n  QEX v4 Turbo -- Session Report\n";
    title_block += rule;
    EXPECT_NE(text.find(title_block), std::string::npos);
    EXPECT_EQ(report_value(text, "Mode:"), "SIMULATE");
    EXPECT_EQ(report_value(text, "Interp frames:"), "0");
    EXPECT_EQ(report_value(text, "Interp skipped:"), "0");
    EXPECT_EQ(report_value(text, "Hit rate:"), "100.0%");
    const auto uptime = report_value(text, "Uptime:");
    ASSERT_TRUE(uptime);
    // At least the run's duration; how much longer depends on the machine's load.
    EXPECT_GE(std::stod(*uptime), 0.6) << *uptime;
    EXPECT_EQ(uptime->back(), 's') << *uptime;
    EXPECT_EQ(report_value(text, "Game frames:"), std::to_string(game_frames));
    EXPECT_EQ(report_value(text, "Total displayed:"), std::to_string(game_frames));
    EXPECT_GE(game_frames, 1) << "the game's frames were shown (about 18 at 30 per second in 0.6 s on a quiet machine)";
    EXPECT_TRUE(report_value(text, "Measured FPS:"));
    EXPECT_TRUE(report_value(text, "Game FPS:"));
    EXPECT_FALSE(report_value(text, "Avg warp:")) << "no warp was made";
    EXPECT_FALSE(report_value(text, "Avg ESPCN:")) << "there is no worker";
    EXPECT_FALSE(report_value(text, "ESPCN cache:"));
    EXPECT_EQ(text.substr(text.size() - 61, 60), rule);

    // Without a worker every accepted frame is shown once as captured, in capture order.
    std::ifstream in(trace);
    int lines = 0;
    double last_content = 0;
    for (std::string kind; in >> kind;) {
        double shown_at = 0;
        double content = 0;
        double captured_at = 0;
        double show_seconds = 0;
        if (kind == "drop") {  // a display held up (a slow machine) drops, and says so
            in >> content;
            EXPECT_EQ(content, last_content + 1) << "every accepted frame, in order";
            last_content = content;
            continue;
        }
        double hold = -1;
        in >> shown_at >> content >> captured_at >> show_seconds >> hold;
        EXPECT_EQ(kind, "raw");
        EXPECT_EQ(content, last_content + 1) << "every accepted frame, in order";
        EXPECT_GT(shown_at, captured_at);
        EXPECT_GE(show_seconds, 0.0);
        EXPECT_EQ(hold, 0.0) << "without a worker frames are not held";
        last_content = content;
        ++lines;
    }
    EXPECT_EQ(lines, game_frames);
    in.close();  // Windows removes no file that is open
    fs::remove(trace);
}

TEST_F(DriverRun, ABenchmarkRunEndsAtFiveHundredFrames) {
    // At 2000 frames a second the capture offers 500 frames in about a quarter of a second, and
    // with no time limit it is the frame count that ends the run.
    const std::string text = run(benchmark_options(0.0), 2000.0);
    EXPECT_EQ(report_value(text, "Total displayed:"), "500");
    EXPECT_EQ(game_frames, 500);
}

TEST_F(DriverRun, TheCapSpacesAcceptedFramesAtLeastOneCapIntervalApart) {
    const fs::path trace = fs::temp_directory_path() / ("qex_cap_trace_" + std::to_string(getpid()));
    PipelineOptions options = benchmark_options(1.0);
    options.cap_fps = 20;
    options.display_trace = trace.string();
    run(options, 200.0);
    // Frames come 200 times a second; the cap lets one in per 1/20 s at most (a frame's time is
    // when it became acceptable). A loaded machine can only space them further apart, so the
    // spacing is what is checked, not a count.
    std::ifstream in(trace);
    std::vector<double> captured;
    for (std::string kind; in >> kind;) {
        double shown_at = 0, content = 0, captured_at = 0, show_seconds = 0, hold = 0;
        if (kind == "drop") {  // not shown: a display held up (a slow machine) drops frames
            in >> content;
            continue;
        }
        in >> shown_at >> content >> captured_at >> show_seconds >> hold;
        captured.push_back(captured_at);
    }
    in.close();  // Windows removes no file that is open
    fs::remove(trace);
    ASSERT_GE(captured.size(), 2u) << "the pipeline stalled";
    EXPECT_EQ(int64_t(captured.size()), game_frames);
    // The trace prints times to the microsecond, so two printed times that are exactly one
    // interval apart can read up to a microsecond closer.
    for (size_t i = 1; i < captured.size(); ++i)
        EXPECT_GE(captured[i] - captured[i - 1], 0.05 - 1.5e-6) << "frames " << i << " and " << i + 1;
}

TEST_F(DriverRun, ClearingRunningEndsTheLoopAndTheReportFollows) {
    const std::string text = run(benchmark_options(30.0), 30.0, [](QEXv4Pipeline& p) {
        while (!p.running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        p.running = false;
    });
    const auto uptime = report_value(text, "Uptime:");
    ASSERT_TRUE(uptime);
    EXPECT_LT(std::stod(*uptime), 5.0);
}

// The interrupt comes as a signal here; Windows delivers Ctrl+C as a console event to the whole
// console, which a test cannot send to itself alone.
#if !defined(_WIN32)
TEST_F(DriverRun, ConsoleInterruptEndsTheLoopAndTheReportFollows) {
    const std::string text = run(benchmark_options(30.0), 30.0, [](QEXv4Pipeline& p) {
        while (!p.running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(getpid(), SIGINT);
    });
    const auto uptime = report_value(text, "Uptime:");
    ASSERT_TRUE(uptime);
    EXPECT_LT(std::stod(*uptime), 5.0);
    EXPECT_TRUE(report_value(text, "Game frames:"));
}
#endif

// A capture that fails mid-run fails its stage: the run ends at once with one line naming the
// stage and the error, then the closing report, and the driver says which stage failed.
TEST(DriverStageFailure, ACaptureThatFailsMidRunEndsTheRunWithItsLineAndTheReport) {
    std::vector<std::shared_ptr<const cv::Mat>> script;
    for (int i = 0; i < 6; ++i) script.push_back(std::make_shared<const cv::Mat>(90, 160, CV_8UC3, cv::Scalar(i * 30, 0, 0)));
    auto capture = std::make_shared<ScriptedCapture>(script, true);
    std::ostringstream out;
    QEXv4Pipeline pipeline(benchmark_options(120.0), out, [capture] { return capture; });
    ASSERT_TRUE(pipeline.init_capture());
    pipeline.run();
    const std::string text = out.str();
    const std::string line = "[FATAL] The Capture stage failed: the desktop went away\n";
    const size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find("[FATAL]", at + 1), std::string::npos) << "one line: " << text;
    EXPECT_NE(text.find("QEX v4 Turbo -- Session Report", at), std::string::npos) << "the report follows";
    EXPECT_EQ(pipeline.failed_stage(), "Capture");
    const auto uptime = report_value(text, "Uptime:");
    ASSERT_TRUE(uptime);
    EXPECT_LT(std::stod(*uptime), 60.0) << "the run did not wait for its duration";
}

TEST(DriverStageFailure, ARunThatEndsNormallyNamesNoFailedStage) {
    std::ostringstream out;
    auto capture = std::make_shared<MovingCapture>(cv::Size(160, 90), 30.0);
    QEXv4Pipeline pipeline(benchmark_options(0.3), out, [capture] { return capture; });
    ASSERT_TRUE(pipeline.init_capture());
    pipeline.run();
    EXPECT_EQ(pipeline.failed_stage(), "");
    EXPECT_EQ(out.str().find("[FATAL]"), std::string::npos) << out.str();
}

// A run that shows its frames, with the worker on the real models, on a display refreshing at
// 60 Hz: every time in the display trace is a present time the presenter reported (never the
// loop's own guess), generated frames are meant for refreshes of that display and none reaches
// the screen before its refresh.
TEST(DriverPresentTimes, TheDisplayTraceCarriesThePresentersTimesAndRefreshAlignedTargets) {
    const fs::path dir = fs::temp_directory_path() / ("qex_present_times_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string trace = (dir / "trace.txt").string();
    PipelineOptions options;
    options.overlay_mode = false;
    options.cpu_inference = true;
    options.display_trace = trace;
    std::ostringstream out;
    // A 10 fps game: the frames' times, not the rate, are what is checked, and a slow interval
    // leaves room for a worker that is slow here (a sanitizer build on a busy 2-core machine
    // took 38 ms an upscale and 27 ms a warp: at 30 fps the worker fell behind, the hold reached
    // its cap and 1 190 of 1 191 generated frames were skipped as late).
    auto capture = std::make_shared<MovingCapture>(cv::Size(640, 360), 10.0);
    QEXv4Pipeline pipeline(options, out, [capture] { return capture; }, {}, &testing_support::RefreshingPresenter::open);
    ASSERT_TRUE(pipeline.init_engine()) << out.str();
    ASSERT_TRUE(pipeline.init_capture());
    auto count_generated = [&] {
        std::ifstream in(trace);
        int generated = 0;
        for (std::string line; std::getline(in, line);) generated += line.rfind("gen ", 0) == 0 ? 1 : 0;
        return generated;
    };
    // Until a few generated frames were shown (a loaded machine takes longer), then the end.
    std::thread stopper([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!pipeline.running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        while (count_generated() < 5 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pipeline.running = false;
    });
    pipeline.run();
    stopper.join();

    const std::vector<double> reported = testing_support::RefreshingPresenter::reported();
    auto was_reported = [&](double t) {
        return std::any_of(reported.begin(), reported.end(), [&](double r) { return std::abs(r - t) < 2e-6; });
    };
    auto on_the_grid = [](double t) {
        const double index = (t - testing_support::RefreshingPresenter::phase()) / testing_support::RefreshingPresenter::PERIOD;
        return std::abs(index - std::round(index)) * testing_support::RefreshingPresenter::PERIOD < 2e-6;
    };
    std::ifstream in(trace);
    int generated = 0;
    int shown = 0;
    for (std::string kind; in >> kind;) {
        double a = 0, b = 0, c = 0, show_seconds = 0;
        if (kind == "drop") {
            in >> a;
            continue;
        }
        if (kind == "skip") {
            in >> a >> b;
            EXPECT_TRUE(on_the_grid(a)) << "skipped frame meant for " << a;
            continue;
        }
        // Last on each line: a real frame's hold, a generated frame's result time.
        double last = 0;
        in >> a >> b >> c >> show_seconds >> last;
        ++shown;
        EXPECT_TRUE(was_reported(a)) << kind << " frame on screen at " << a << " by the trace, not by the presenter";
        EXPECT_GE(show_seconds, 0.0);
        if (kind == "gen") {
            ++generated;
            EXPECT_TRUE(on_the_grid(b)) << "generated frame meant for " << b << ", not a refresh";
            EXPECT_GE(a, b - 2e-6) << "on screen before its refresh";
            EXPECT_GT(last, 0.0) << "generated frame without the time its result was there";
            EXPECT_LT(last, a) << "result there at " << last << ", after its frame reached the screen at " << a;
        } else {
            EXPECT_GE(last, 0.0) << "hold of the real frame on screen at " << a;
            EXPECT_LT(last, 1.0) << "hold of the real frame on screen at " << a;
        }
    }
    EXPECT_GE(generated, 5) << out.str();
    EXPECT_EQ(shown, int(reported.size())) << "one trace line per frame shown";
    in.close();  // Windows removes no file that is open
    fs::remove_all(dir);
}

}  // namespace
}  // namespace qex
