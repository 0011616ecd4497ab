// SPDX-License-Identifier: GPL-3.0-or-later
// QEXv4Pipeline: the driver of the real-time pipeline. It owns the capture ring and the result
// slot, the processing core, the pacer and the display-rate counter, the inference worker, the
// desktop capture with its thread, and the display window. It initialises the engine and the
// capture, then runs the display loop on the calling (main) thread until it is stopped, cleans
// up and prints the closing report.
//
// The display loop is a short executor: it hands the frames the capture accepted and the
// worker's results to the DisplayScheduler (which decides the display order, the hold and the
// refreshes; see display_scheduler.hpp), and carries out what it says: sleep, trace a frame not
// shown, or warp, draw and show a frame so that it reaches the screen at its refresh. The times
// in the display trace and the pacer are the presenter's present times. A benchmark run shows
// through a NullPresenter: nothing is drawn and frames are due at their own moments.
//
// Waiting. The loop sleeps on one wake signal that the ring (a new frame) and the result slot (a
// new result) notify, until the next thing it has to show is due, and at least every
// SERVICE_INTERVAL it lets the window handle its events; it never spins.
//
// Thread contract:
//  - main thread: construction, init_engine, init_capture, run (display loop, window, HUD,
//    pacer and counter updates, warps, cleanup and report);
//  - capture thread "Capture": pushes into the ring (handles of its own to all it uses);
//  - the worker's threads "AIWorker" and "AIFlow" (AIWorker);
//  - any thread (hotkeys): toggle, print_live_stats, and clearing `running`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <opencv2/core.hpp>

#include "core/sliding_window.hpp"
#include "core/turbo_core.hpp"
#include "pipeline/ai_worker.hpp"
#include "pipeline/display_scheduler.hpp"
#include "pipeline/hud.hpp"
#include "pipeline/overlay_window.hpp"
#include "pipeline/result_slot.hpp"
#include "pipeline/ring_buffer.hpp"
#include "pipeline/pipeline_clock.hpp"
#include "pipeline/wake_signal.hpp"
#include "platform/desktop_capture.hpp"
#include "platform/screen_layout.hpp"
#include "platform/stage_thread.hpp"

namespace qex {

// The driver's constructor parameters.
struct PipelineOptions {
    // Which sizes frames take (pipeline/frame_path.hpp); the worker follows it.
    FramePath frame_path = DEFAULT_FRAME_PATH;
    // Fixed path: captured frames stand for game frames reduced to 960 x 540.
    bool simulate_mode = true;
    bool overlay_mode = true;   // full-screen click-through overlay instead of a normal window
    bool benchmark = false;     // show nothing; stop after 500 frames
    bool compare_mode = false;  // show the 2 x 2 comparison panel
    double duration = 0.0;      // seconds; 0 or less: no limit
    int cap_fps = 0;            // most game frames accepted per second; 0 or less: no cap
    bool cpu_inference = false;
    std::string display_trace;  // file that records every shown frame (see display_trace.hpp)
    bool hud = true;                 // live figures drawn on the shown frames at start
    bool generate_above_45 = false;  // generate also while the game runs above 45 fps
    int multi = 2;              // real plus generated frames per game frame, 2 to 4
    // Where generated frames are warped: at display size (the two upscaled frames along the
    // enlarged flow) or, on the fixed path only, at flow size, then enlarged.
    bool warp_at_display = true;
    double test_flow_delay = 0.0;  // for tests: seconds the worker's flow step sleeps
    PresentPath present_path = PresentPath::automatic;  // how the window shows frames
    int warp_threads = DEFAULT_WARP_FULL_THREADS;       // of the display-size warp (1 or 2)
    bool captures_window = false;  // the capture is of one window, not of the screen
};

using CaptureOpener = std::function<std::shared_ptr<DesktopCapture>()>;

class QEXv4Pipeline {
public:
    static constexpr int RING_CAPACITY = 8;
    static constexpr int CAPTURE_FPS = 120;
    static constexpr int SCREEN_PROBE_TRIES = 100;
    static constexpr double SCREEN_PROBE_SLEEP = 0.01;
    static constexpr double THREAD_STOP_WAIT = 3.0;
    static constexpr int BENCHMARK_FRAMES = 500;
    static constexpr size_t WARP_WINDOW = 60;
    static constexpr int MODEL_WARMUP_RUNS = 10;
    static constexpr int WARP_WARMUP_RUNS = 20;
    static constexpr int WARP_WARMUP_UNTIMED = 5;
    static constexpr const char* CAPTURE_THREAD_NAME = "Capture";
    // The window handles its events at least this often.
    static constexpr double SERVICE_INTERVAL = 0.02;
    // The screen's layout is looked at this often, however busy the display is.
    static constexpr double SCREEN_CHECK_INTERVAL = 0.1;
    // Longest single sleep of the display loop (it then looks at its flags again).
    static constexpr double MAX_SLEEP = 0.1;

    // Builds the ring, the slot, the core (which loads the native library and prints its
    // lines on `out`), the pacer and the counter; starts nothing. `open_capture` opens the
    // desktop capture in init_capture; `worker_settings` say how the worker's sessions are made.
    // `open_presenter` makes the window's presenter. Every time of the run comes from `clock`
    // (it must outlive the threads the driver starts).
    explicit QEXv4Pipeline(const PipelineOptions& options = {}, std::ostream& out = std::cout,
                           CaptureOpener open_capture = &DesktopCapture::open,
                           AIWorkerSettings worker_settings = {}, PresenterOpener open_presenter = &Presenter::open,
                           const Clock& clock = pipeline_clock());
    ~QEXv4Pipeline();
    QEXv4Pipeline(const QEXv4Pipeline&) = delete;
    QEXv4Pipeline& operator=(const QEXv4Pipeline&) = delete;

    // Models, inference device, core context, worker and warm-ups. False after a "[FATAL]" line,
    // or without one once cancel_start() was called.
    bool init_engine();
    // Any thread: init_engine ends as soon as it can (a model's warm-up run is cancelled), for
    // an interrupt during the start.
    void cancel_start();
    // Times the warp on synthetic input and prints the warm-up line.
    void _warmup_warp(int n = WARP_WARMUP_RUNS);
    // Opens and starts the desktop capture and learns the screen size. False after a "[FATAL]".
    bool init_capture();
    // Threads, window, display loop until stopped, cleanup and report.
    void run();
    // Cleanup and the (partial) report without running, e.g. after an interrupt during start-up.
    void finish_without_running();
    // True once cleanup had to let a thread go that was still busy after its bounded wait: the
    // process must then end without running static destructors under it (std::_Exit).
    bool threads_let_go() const { return _threads_let_go; }

    // Pause or resume generated frames, with its line. Any thread.
    void toggle();
    // One line of live figures. Any thread.
    void print_live_stats();
    // The run's figures (those the HUD, the live line and the status stream show), read now. Any
    // thread.
    RunFigures live_figures() const;
    // Mean time of the inference from a captured pair to its result, ms (0 before init_engine).
    // Any thread once init_engine has returned.
    double mean_ai_total_ms() const { return ai_worker ? ai_worker->avg_total_ms() : 0.0; }

    // The display loop runs while set; the quit hotkey clears it.
    std::atomic<bool> running{false};
    // Generated frames are made only while set.
    std::atomic<bool> enabled{true};
    // The HUD is drawn on shown frames only while set. Any thread.
    std::atomic<bool> hud_shown{true};
    // The next frame shown is also saved as a PNG file at `path`, with a line saying where.
    // Any thread.
    void request_screenshot(const std::string& path);

    const PipelineOptions& options() const { return _options; }
    int screen_width() const { return _screen_w; }
    int screen_height() const { return _screen_h; }
    int64_t total_game_frames() const { return _scheduler.counts().real; }
    // True when the run ended because the connection to the display was lost.
    bool display_lost() const { return _display_lost; }
    // The stage (a thread: "Capture", "AIWorker") whose failure ended the run; empty when none did.
    const std::string& failed_stage() const { return _failed_stage; }
    // Generated frames shown so far; any thread (the status stream reads it while the run goes on).
    int64_t total_interp_frames() const { return _scheduler.counts().generated; }
    int64_t total_interp_skipped() const { return _scheduler.counts().skipped; }
    // Real frames shown as captured because their upscale was not ready in time.
    int64_t total_not_upscaled() const { return _scheduler.counts().not_upscaled; }

private:
    void _display_loop();
    // Creates the window: in overlay mode over the monitor the captured window is on (the
    // whole screen when the desktop is captured), at that monitor's refresh.
    void _open_window();
    // Follows a change of the screen (size, monitors): the window is made again to cover what
    // it should now. Returns the screen size when the desktop is captured (its frames follow),
    // else an empty size.
    cv::Size _follow_screen_change(const ScreenLayout& layout);
    void _cleanup();
    void _print_stats();
    void _stop_capture_thread();
    // The line that ends the run when a stage has failed; empty while none has.
    std::string _stage_failure_line();

    void _draw_hud(cv::Mat& frame, bool is_interp = false) const;
    cv::Mat _build_compare_panel(const cv::Mat& raw_bgr, const cv::Mat& upscaled_bgr,
                                 const cv::Mat* interp_bgr) const;
    double _mean_warp_ms() const;
    // What the next warp is expected to take: the mean of the recent warps, or the warm-up's.
    double _expected_warp_seconds() const;
    void _say(const std::string& line);
    void _save_screenshot_if_asked(const cv::Mat& shown);
    // Upscale-cache hit rate in percent; 0 without a worker or before any frame.
    double _cache_rate() const;

    PipelineOptions _options;
    std::ostream& _out;
    std::mutex _out_lock;  // lines from the main and the hotkey thread do not mix
    std::mutex _start_lock;  // guards ai_worker while init_engine makes it, for cancel_start
    std::atomic<bool> _start_cancelled{false};
    CaptureOpener _open_capture;
    AIWorkerSettings _worker_settings;
    PresenterOpener _open_presenter;
    const Clock& _clock;

    std::shared_ptr<CaptureRingBuffer> ring;
    std::shared_ptr<AIResultSlot> ai_slot;
    std::shared_ptr<TurboCore> turbo;
    std::shared_ptr<AIWorker> ai_worker;
    std::unique_ptr<OverlayWindow> overlay;
    std::unique_ptr<ScreenWatch> _screen_watch;  // nothing in benchmark runs or without RandR
    DisplayScheduler _scheduler;
    std::shared_ptr<WakeSignal> _wake = std::make_shared<WakeSignal>();  // frames and results

    std::shared_ptr<DesktopCapture> _cam;
    StageThread _capture_thread{CAPTURE_THREAD_NAME};  // its body holds handles of its own
    std::shared_ptr<std::atomic<bool>> _capture_source_gone;  // the captured window closed
    int _screen_w = 0;
    int _screen_h = 0;
    bool _display_lost = false;
    std::string _failed_stage;
    std::string _presenter_name;  // how the window showed frames; empty without one

    std::mutex _screenshot_lock;  // guards _screenshot_path
    std::string _screenshot_path;  // empty: none asked for
    mutable std::mutex _stats_lock;  // guards _warp_times
    SlidingWindow _warp_times{WARP_WINDOW};
    double _t_start = 0.0;
    double _warmup_warp_ms = 0.0;
    bool _context_ready = false;
    bool _threads_let_go = false;
};

}  // namespace qex
