// SPDX-License-Identifier: GPL-3.0-or-later
// The real-time pipeline's command-line entry: options, banner, the zero-CUDA check, the
// diagnostics, then the driver in three numbered steps, the global hotkeys and the run.
//
// Exit statuses: 0 after help, a diagnostic or a finished run; 1 when a start-up step fails, an
// error escapes the driver or the display server went away during the run; 2 for a usage
// error.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/help_format.hpp"
#include "core/type_name.hpp"
#include "core/base_dir.hpp"
#include "pipeline/diagnostics.hpp"
#include "pipeline/hotkey_setup.hpp"
#include "pipeline/image_commands.hpp"
#include "pipeline/pipeline_driver.hpp"
#include "pipeline/run_settings.hpp"
#include "pipeline/session_plan.hpp"
#include "pipeline/status_stream.hpp"
#include "platform/console_interrupt.hpp"
#include "platform/console_output.hpp"
#include "platform/control_requests.hpp"
#include "platform/display_session.hpp"
#include "platform/line_writer.hpp"
#include "platform/user_dirs.hpp"
#include "platform/process.hpp"
#include "platform/timer_resolution.hpp"
#include "platform/window_pick.hpp"
#include "platform/window_style.hpp"

namespace {

constexpr const char* VERSION = "4.0.0";
constexpr double PICK_TIMEOUT_SECONDS = 60.0;
constexpr double FIND_WINDOW_SECONDS = 2.0;
const std::string ENGINE_TITLE = std::string("QEX v4 -- Turbo (native AVX2 acceleration) v") + VERSION;

void print_banner(std::ostream& out) {
    const std::string rule(60, '=');
    out << "\n" << rule << "\n"
        << "  " << ENGINE_TITLE << "\n"
        << "  1080p@60fps without a dedicated GPU.\n"
        << "  No CUDA, no deep-learning framework: integrated GPU + CPU + AVX2.\n"
        << rule << "\n\n";
}

struct CommandLine {
    bool simulate = false;
    bool real = false;
    bool no_overlay = false;
    bool benchmark = false;
    bool compare = false;
    bool cpu_inference = false;
    double duration = 0.0;
    int cap_fps = 0;
    bool test_dll = false;
    bool benchmark_compare = false;
    bool verify = false;
    std::string display_trace;
    int status_fd = -1;
    std::string flow = qex::flow_backend_name(qex::DEFAULT_FLOW_BACKEND);
    std::string profile;
    std::string config;
    // Given on the command line: they win over the settings file.
    bool cap_fps_given = false;
    bool flow_given = false;
    std::string window_title;  // capture the window with this title
    std::string window_id;     // capture the window with this id (decimal or 0x hexadecimal)
    bool pick = false;         // capture the window the user clicks on
    std::vector<std::string> upscale;      // IN OUT
    std::vector<std::string> interpolate;  // FRAME0 FRAME1 OUT
    double timestep = 0.5;
    int multi = 2;
    std::string warp_at = "display";
    std::string frame_path = qex::frame_path_name(qex::DEFAULT_FRAME_PATH);
    bool frame_path_given = false;
    std::string present = "auto";
    std::string upscaler = "auto";
    // Not read from a default AIWorkerSettings: that one looks for the model files, and the
    // command line is parsed before the program's own directory is known to exist.
    int intra_op_threads = qex::AIWorkerSettings::DEFAULT_INTRA_OP_THREADS;
    int warp_threads = qex::DEFAULT_WARP_FULL_THREADS;
    double test_slow_flow_ms = 0.0;
    bool multi_given = false;
    bool x11 = false;  // X11 (under Wayland: XWayland) for the overlay, whatever desktop runs
    std::string capture = "auto";
};

void define_options(CLI::App& app, CommandLine& c) {
    CLI::Option* simulate = app.add_flag("--simulate", c.simulate, "Simulate mode (default)");
    CLI::Option* real = app.add_flag("--real", c.real, "Real GPU-free mode");
    simulate->excludes(real);
    app.add_flag("--no-overlay", c.no_overlay, "Windowed debug mode");
    app.add_flag("--benchmark", c.benchmark, "Benchmark mode (500 frames)");
    app.add_flag("--compare", c.compare, "2x2 quality comparison panel");
    app.add_flag("--cpu-inference", c.cpu_inference, "Force CPU inference");
    app.add_option("--duration", c.duration, "Auto-quit after N seconds");
    app.add_option("--cap-fps", c.cap_fps, "Software cap on game FPS");
    app.add_flag("--test-dll", c.test_dll, "Test the native library against the array-math path");
    app.add_flag("--benchmark-compare", c.benchmark_compare,
                 "Benchmark the array-math path (v3) against the native library (v4)");
    app.add_flag("--verify", c.verify, "Verify zero CUDA dependencies");
    app.add_option("--flow", c.flow,
                   "Flow backend: the flow network (model), OpenCV DIS optical flow (dis) or DIS refined by a "
                   "network (hybrid)")
        ->check(CLI::IsMember(qex::flow_backend_names()))
        ->capture_default_str();
    CLI::Option* window = app.add_option("--window", c.window_title, "Capture only the window with this title");
    CLI::Option* window_id = app.add_option("--window-id", c.window_id, "Capture only the window with this id");
    CLI::Option* pick = app.add_flag("--pick", c.pick, "Capture only the window you click on");
    window->excludes(window_id)->excludes(pick);
    window_id->excludes(pick);
    CLI::Option* upscale = app.add_option("--upscale", c.upscale,
                                          "Upscale the image IN as the pipeline upscales a frame and write OUT, "
                                          "then exit")
                               ->expected(2)
                               ->type_name("IN OUT");
    CLI::Option* interpolate =
        app.add_option("--interpolate", c.interpolate,
                       "Generate the frame between FRAME0 and FRAME1 as the pipeline does and write OUT, then exit")
            ->expected(3)
            ->type_name("FRAME0 FRAME1 OUT");
    upscale->excludes(interpolate);
    app.add_option("--timestep", c.timestep, "Where the frame lies between FRAME0 (0) and FRAME1 (1)")
        ->check(CLI::Range(0.0, 1.0))
        ->needs(interpolate)
        ->capture_default_str();
    // For tests and measurements: every shown frame is recorded in this file. Not in the help.
    app.add_option("--display-trace", c.display_trace)->group("");
    CLI::Option* profile = app.add_option(
        "--profile", c.profile, "Run with the settings of this profile (a game's settings kept by the control panel)");
    CLI::Option* config = app.add_option("--config", c.config, "Run with the settings of this file");
    profile->excludes(config);
    app.add_option("--status-fd", c.status_fd,
                   "Write the run's state and live figures, one key=value line every 500 ms, to "
                   "this open file descriptor (for a supervising program; the run ends when its "
                   "reader goes away)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--multi", c.multi, "Real plus generated frames per game frame (2, 3 or 4)")
        ->check(CLI::IsMember({2, 3, 4}));
    app.add_option("--frame-path", c.frame_path,
                   "Frame sizes: the game's own size (game: real frames shown as captured, upscaled 2x only "
                   "where the screen area is larger, flow at 1/2 to 1/4 of the frame, at most 270 rows) or the fixed path "
                   "(fixed: frames reduced to 960x540, upscaled from 480x270, flow at 320x192)")
        ->check(CLI::IsMember(qex::frame_path_names()))
        ->capture_default_str();
    app.add_option("--upscaler", c.upscaler,
                   "Game path, the network that upscales frames: auto (the full network where its measured time "
                   "fits half a frame interval, else the lite network made for the CPU; on a GPU device the full "
                   "one), full or lite. The image command --upscale runs the full network unless lite is given")
        ->check(CLI::IsMember({"auto", "full", "lite"}))
        ->capture_default_str();
    app.add_option("--warp-at", c.warp_at,
                   "Warp generated frames at display size (display, default) or at flow size, then enlarge (flow)")
        ->check(CLI::IsMember({"display", "flow"}));
    app.add_option("--present", c.present,
                   "Show frames through OpenGL (gl), through shared memory (shm), or the cheaper of the two "
                   "here (auto: shared memory where OpenGL is rendered in software)")
        ->check(CLI::IsMember({"auto", "gl", "shm"}))
        ->capture_default_str();
    app.add_option("--capture", c.capture,
                   "Capture X11 (under Wayland: XWayland) windows through Composite (x11), through the desktop "
                   "portal's ScreenCast (portal), or the first that sees the game here (auto: the portal on a "
                   "Wayland desktop without XWayland)")
        ->check(CLI::IsMember({"auto", "x11", "portal"}))
        ->capture_default_str();
    app.add_flag("--x11", c.x11,
                 "On a Wayland desktop, show the overlay as an XWayland window instead of a layer-shell surface");
    // For tests: the worker's flow step sleeps this many milliseconds (a slow machine). Not in
    // the help.
    app.add_option("--test-slow-flow-ms", c.test_slow_flow_ms)->group("")->check(CLI::NonNegativeNumber);
    // For measurements of the thread plan: intra-op threads of the worker's sessions, threads of
    // the display-size warp. Not in the help.
    app.add_option("--intra-op-threads", c.intra_op_threads)->group("")->check(CLI::Range(1, 4));
    app.add_option("--warp-threads", c.warp_threads)->group("")->check(CLI::Range(1, 2));
}

// The figures of the status stream, read from the running driver; none until frames are
// shown (the display loop, which also takes the interrupt that stops a run, has begun).
std::optional<qex::RunFigures> status_figures(const qex::QEXv4Pipeline& pipeline) {
    qex::RunFigures f = pipeline.live_figures();
    if (f.shown_fps <= 0.0) return std::nullopt;
    return f;
}

void report_escaped_error(const std::exception& e) {
    std::cout.flush();
    std::cerr << "Error: " << qex::type_name(e) << ": " << e.what() << std::endl;
}

// Opens the capture the command line asks for: one window (found by title, by id or by a
// click) or, by default, the whole desktop.
qex::CaptureOpener capture_opener(const CommandLine& c, const qex::SessionPlan& session) {
    const bool one_window = !c.window_title.empty() || !c.window_id.empty() || c.pick;
    if (session.portal_capture && !one_window) {
        // A whole output's stream holds what we show on it: only a benchmark run (which shows
        // nothing) may take one.
        const bool shows_nothing = c.benchmark;
        return [shows_nothing]() {
            return qex::DesktopCapture::open_screencast(qex::settings_directory() / "screencast-restore-token",
                                                        shows_nothing);
        };
    }
    if (!one_window) return &qex::DesktopCapture::open;
    return [c]() -> std::shared_ptr<qex::DesktopCapture> {
        qex::NativeWindow window = 0;
        if (!c.window_id.empty()) {
            char* end = nullptr;
            window = std::strtoull(c.window_id.c_str(), &end, 0);
            if (end == c.window_id.c_str() || *end != '\0' || window == 0)
                throw qex::CaptureError("\"" + c.window_id + "\" is not a window id");
        } else if (c.pick) {
            std::cout << "  Click on the game's window (any other button cancels)..." << std::endl;
            window = qex::pick_window_by_click(PICK_TIMEOUT_SECONDS, &qex::console_interrupted);
        } else {
            qex::WindowStyler styler;
            window = styler.find_by_title(c.window_title, FIND_WINDOW_SECONDS);
            if (window == 0) throw qex::CaptureError("no window is titled \"" + c.window_title + "\"");
        }
        std::cout << "  Window: 0x" << std::hex << window << std::dec << std::endl;
        return qex::DesktopCapture::open_window(window);
    };
}

// The profiles there are, by name ("default" among them when written).
std::vector<std::string> profile_names() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(qex::profile_file("default").parent_path(), ec))
        if (entry.path().extension() == ".toml") names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Edits (insertions, deletions, substitutions) from a to b, letters compared without case.
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The line for a --profile that has no file of its own: a game that has none yet runs with the
// default profile, and a name that is close to one there is most likely a typing error.
std::string missing_profile_line(const std::string& name) {
    const std::string safe = qex::profile_name_for(name);
    const std::vector<std::string> names = profile_names();
    std::string line = "  [Settings] no profile \"" + name + "\" (" + qex::profile_file(name).string() + "); ";
    std::string closest;
    size_t best = std::max<size_t>(2, safe.size() / 4) + 1;
    for (const std::string& other : names) {
        const size_t d = edit_distance(safe, other);
        if (d < best) best = d, closest = other;
    }
    if (!closest.empty()) line += "did you mean \"" + closest + "\"? ";
    return line + "using the default profile";
}

// The settings of --profile or --config, with their warning lines; the defaults without either.
// `file` is set to the file they came from.
qex::RunSettings read_run_settings(const CommandLine& c, std::filesystem::path& file) {
    if (c.profile.empty() && c.config.empty()) return {};
    std::error_code ec;
    file = c.config;
    if (file.empty()) {
        // A game without a profile of its own yet runs with the default profile.
        file = qex::profile_file(c.profile);
        if (!std::filesystem::exists(file, ec)) {
            std::cout << missing_profile_line(c.profile) << "\n";
            file = qex::profile_file("default");
        }
    }
    const qex::LoadedSettings loaded =
        c.profile.empty() ? qex::load_settings_file(file, true) : qex::load_profile(c.profile);
    for (const std::string& warning : loaded.warnings) std::cout << "  " << warning << "\n";
    std::cout.flush();
    return loaded.settings;
}

// What the run goes with, after the command line's own options have overridden the file's.
void print_run_settings(const std::filesystem::path& file, const qex::RunSettings& s, const CommandLine& c) {
    auto from_command_line = [](bool given) { return given ? " (command line)" : ""; };
    std::error_code ec;
    std::cout << "  [Settings] " << (std::filesystem::exists(file, ec) ? file.string() : "defaults") << ": flow "
              << (c.flow_given ? c.flow : std::string(qex::flow_setting_name(s.flow))) << from_command_line(c.flow_given)
              << ", multiplier " << c.multi << "x" << from_command_line(c.multi_given) << ", cap " << c.cap_fps
              << " fps" << from_command_line(c.cap_fps_given) << ", HUD " << (s.hud ? "on" : "off")
              << ", generation above 45 fps " << (s.generate_above_45 ? "on" : "off") << std::endl;
}

// Where a screenshot taken now goes: corvanta-YYYYmmdd-HHMMSS-mmm.png in the pictures directory.
std::string screenshot_path() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    char name[64];
    std::snprintf(name, sizeof name, "corvanta-%s-%03d.png", stamp, int(millis));
    return (qex::pictures_directory() / name).string();
}

// A thread still busy after its bounded wait was let go: the process ends here with `status`,
// the report flushed, without running static destructors (the inference runtime's among them)
// under it.
void end_if_threads_were_let_go(const qex::QEXv4Pipeline& pipeline, int status) {
    if (!pipeline.threads_let_go()) return;
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

int finish_interrupted(qex::QEXv4Pipeline& pipeline) {
    pipeline.finish_without_running();
    end_if_threads_were_let_go(pipeline, 0);
    return 0;
}

int run_pipeline(const CommandLine& given, qex::InheritedLineWriter* status) {
    auto say_state = [&](const std::string& line) {
        if (status) status->write_line(line);
    };
    // The control panel's F10 and F11, and a desktop's key bindings, reach the run as requests;
    // made before any other thread.
    std::atomic<qex::QEXv4Pipeline*> running_pipeline{nullptr};
    qex::ControlRequestListener requests([&running_pipeline](qex::ControlRequest request) {
        qex::QEXv4Pipeline* pipeline = running_pipeline.load();
        if (!pipeline) return;
        switch (request) {
        case qex::ControlRequest::ToggleHud:
            pipeline->hud_shown = !pipeline->hud_shown;
            std::cout << (pipeline->hud_shown ? "  [HUD] ON" : "  [HUD] OFF") << std::endl;
            break;
        case qex::ControlRequest::Screenshot: pipeline->request_screenshot(screenshot_path()); break;
        case qex::ControlRequest::ToggleGeneration: pipeline->toggle(); break;
        case qex::ControlRequest::PrintStats: pipeline->print_live_stats(); break;
        }
    });
    std::filesystem::path settings_file;
    const qex::RunSettings settings = read_run_settings(given, settings_file);
    CommandLine c = given;
    if (!c.cap_fps_given) c.cap_fps = settings.cap_fps;
    if (!c.multi_given) c.multi = settings.multiplier;
    if (!settings_file.empty()) {
        if (!c.flow_given) c.flow = qex::flow_backend_name(settings.flow);
        print_run_settings(settings_file, settings, c);
    }
    if (!c.frame_path_given) c.frame_path = qex::frame_path_name(settings.frame_path);
    const bool simulate_mode = !c.real;
    const bool one_window = !c.window_title.empty() || !c.window_id.empty() || c.pick;
    const qex::CaptureWay capture_way = one_window || c.capture == "x11" ? qex::CaptureWay::x11
                                        : c.capture == "portal"         ? qex::CaptureWay::portal
                                                                        : qex::CaptureWay::automatic;
    const qex::SessionPlan session = qex::plan_session(qex::detect_desktop_session(c.x11), capture_way);
    if (!session.line.empty()) std::cout << session.line << "\n";
    std::cout << "  Mode: " << (simulate_mode ? "SIMULATE" : "REAL (GPU-free)") << "\n" << std::endl;

    qex::PipelineOptions options;
    options.frame_path = *qex::parse_frame_path(c.frame_path);
    options.simulate_mode = simulate_mode;
    options.overlay_mode = !c.no_overlay && !c.benchmark;
    options.benchmark = c.benchmark;
    options.compare_mode = c.compare;
    options.duration = c.duration;
    options.cap_fps = c.cap_fps;
    options.cpu_inference = c.cpu_inference;
    options.display_trace = c.display_trace;
    options.hud = settings.hud;
    options.generate_above_45 = settings.generate_above_45;
    options.multi = c.multi;
    options.warp_at_display = c.warp_at == "display";
    options.present_path = qex::overlay_present_path(session, c.present == "gl"    ? qex::PresentPath::opengl
                                                              : c.present == "shm" ? qex::PresentPath::shared_memory
                                                                                   : qex::PresentPath::automatic);
    options.test_flow_delay = c.test_slow_flow_ms / 1000.0;
    options.warp_threads = c.warp_threads;
    options.captures_window = !c.window_title.empty() || !c.window_id.empty() || c.pick;
    // Without the program's own directory there are no models of ours to load.
    try {
        (void)qex::base_directory();
    } catch (const qex::BaseDirectoryUnknown& e) {
        std::cout << "[FATAL] Models not found: " << e.what() << std::endl;
        say_state("state=failed step=engine");
        return 1;
    }
    qex::AIWorkerSettings worker_settings;
    worker_settings.flow_backend = *qex::parse_flow_backend(c.flow);
    worker_settings.intra_op_threads = c.intra_op_threads;
    worker_settings.upscaler = *qex::parse_upscaler_choice(c.upscaler);
    qex::QEXv4Pipeline pipeline(options, std::cout, capture_opener(c, session), worker_settings);
    running_pipeline = &pipeline;
    struct Forget {
        std::atomic<qex::QEXv4Pipeline*>& pipeline;
        ~Forget() { pipeline = nullptr; }
    } forget{running_pipeline};
    // From here on Ctrl+C (and SIGTERM, SIGHUP) ends the run in order: during a start-up step it
    // cancels what the step is waiting for (a model's warm-up run, a pick) or takes effect once
    // the step is done, and the program ends with the (partial) report and status 0.
    const qex::ConsoleInterruptScope interrupt;

    std::cout << "[1/3] Loading AI models..." << std::endl;
    say_state(qex::status_line("loading"));
    bool engine_ready = false;
    {
        qex::StderrSilencer silence;
        // A model's warm-up run may take long (a slow or hostile model): an interrupt cancels it.
        const qex::InterruptWatcher watcher([&pipeline] { pipeline.cancel_start(); });
        engine_ready = pipeline.init_engine();
    }
    if (interrupt.interrupted()) return finish_interrupted(pipeline);
    if (!engine_ready) {
        say_state("state=failed step=engine");
        return 1;
    }

    std::cout << "\n[2/3] Initializing screen capture..." << std::endl;
    say_state(qex::status_line("capturing"));
    const bool capture_ready = pipeline.init_capture();
    if (interrupt.interrupted()) return finish_interrupted(pipeline);
    if (!capture_ready) {
        say_state("state=failed step=capture");
        return 1;
    }

    std::cout << "\n[3/3] Starting pipeline..." << std::endl;
    // Registrations and bindings last until the program ends. On Wayland the desktop's own
    // shortcuts come first (they work whichever window has the keyboard); else, and where the
    // desktop binds none, the X11 key grabs.
    const qex::HotkeyCombinations combinations{settings.hotkey_toggle, settings.hotkey_stats, settings.hotkey_quit};
    std::unique_ptr<qex::DesktopShortcuts> shortcuts;
    std::unique_ptr<qex::GlobalHotkeys> hotkeys;
    std::string no_shortcuts;  // why the desktop binds none
    if (session.wayland_session) {
        try {
            qex::setup_desktop_shortcuts(pipeline, shortcuts, combinations);
        } catch (const std::exception& e) {
            no_shortcuts = e.what();
        }
    }
    if (!shortcuts) {
        try {
            qex::setup_hotkeys(pipeline, hotkeys, combinations);
        } catch (const qex::HotkeysNotPresent& e) {
            std::cout << "  [Hotkeys] Global hotkeys not available (" << e.what() << "); hotkeys disabled"
                      << std::endl;
        } catch (const std::exception& e) {
            std::cout << "  [Hotkeys] Setup failed: " << e.what() << std::endl;
        }
    }
    if (session.wayland_session && !shortcuts)
        std::cout << "  [Hotkeys] On Wayland the keys reach qex only while an XWayland window has the keyboard; "
                     "bind them in the compositor to qex's signals (pkill --signal RTMIN -x qex: toggle, RTMIN+1: "
                     "stats, INT: quit). No desktop shortcuts: "
                  << no_shortcuts << std::endl;
    // The supervising program reads the figures; when it has gone, nobody watches the run any
    // more and it ends as if the quit hotkey had been pressed.
    std::unique_ptr<qex::StatusReporter> reporter;
    if (status) {
        reporter = std::make_unique<qex::StatusReporter>(
            [status](const std::string& line) { return status->write_line(line); },
            [&pipeline] { return status_figures(pipeline); }, [&pipeline] { pipeline.running = false; });
        reporter->start();
    }
    pipeline.run();
    if (reporter) reporter->stop();
    // A stage that failed (its "[FATAL]" line printed) or a display server that went away mid-run
    // ends the run with status 1.
    const std::string& failed_stage = pipeline.failed_stage();
    say_state(failed_stage.empty() ? qex::status_line("stopped") : "state=failed step=run stage=" + failed_stage);
    const int exit_status = pipeline.display_lost() || !failed_stage.empty() ? 1 : 0;
    end_if_threads_were_let_go(pipeline, exit_status);
    return exit_status;
}

}  // namespace

int main(int argc, char** argv) {
    qex::make_console_line_buffered();  // every line reaches a pipe or a file as it is written
    qex::request_fine_timer_resolution();  // before anything else; never withdrawn

    CLI::App app{ENGINE_TITLE, "qex"};
    qex::use_help_format(app);
    app.failure_message(CLI::FailureMessage::help);  // a usage error shows the usage too
    CommandLine c;
    define_options(app, c);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);  // help on standard output, usage errors on standard error
        return code == 0 ? 0 : 2;
    }
    c.cap_fps_given = app.count("--cap-fps") > 0;
    c.flow_given = app.count("--flow") > 0;
    c.multi_given = app.count("--multi") > 0;
    c.frame_path_given = app.count("--frame-path") > 0;
    if (c.warp_at == "flow" && *qex::parse_frame_path(c.frame_path) == qex::FramePath::Game) {
        std::cerr << "qex: --warp-at flow needs --frame-path fixed (at the game's size frames are warped at the "
                     "size they are shown)\n";
        return 2;
    }

    // A status descriptor that is not open is a usage error, found before anything is printed.
    std::unique_ptr<qex::InheritedLineWriter> status;
    if (c.status_fd >= 0) {
        status = std::make_unique<qex::InheritedLineWriter>(c.status_fd);
        if (!status->valid()) {
            std::cerr << "qex: --status-fd " << c.status_fd << " is not an open file descriptor\n";
            return 2;
        }
    }

    // The image commands run the pipeline's processing on files and print only their own lines.
    if (!c.upscale.empty() || !c.interpolate.empty()) {
        qex::ImageCommandOptions options;
        options.frame_path = *qex::parse_frame_path(c.frame_path);
        options.simulate_mode = !c.real;
        options.flow = *qex::parse_flow_backend(c.flow);
        options.timestep = static_cast<float>(c.timestep);
        options.upscaler = *qex::parse_upscaler_choice(c.upscaler);
        if (!c.upscale.empty()) return qex::run_upscale_command(c.upscale[0], c.upscale[1], options);
        return qex::run_interpolate_command(c.interpolate[0], c.interpolate[1], c.interpolate[2], options);
    }

    print_banner(std::cout);
    qex::verify_zero_cuda(std::cout);

    try {
        if (c.test_dll) {
            qex::run_test_dll(std::cout);  // the outcome is in the printed lines, not the status
            return 0;
        }
        if (c.benchmark_compare) {
            qex::run_benchmark_compare(std::cout);
            return 0;
        }
        if (c.verify) {
            qex::run_environment_report(std::cout);
            return 0;
        }
        return run_pipeline(c, status.get());
    } catch (const std::exception& e) {
        report_escaped_error(e);
        return 1;
    }
}
