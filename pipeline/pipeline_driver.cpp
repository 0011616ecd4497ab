// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/pipeline_driver.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>


#include "core/png_file.hpp"
#include "core/random_inputs.hpp"
#include "core/text_format.hpp"
#include "core/type_name.hpp"
#include "pipeline/capture_loop.hpp"
#include "platform/display_session.hpp"
#include "pipeline/compare_panel.hpp"
#include "pipeline/device_selection.hpp"
#include "pipeline/display_trace.hpp"
#include "pipeline/frame_generation.hpp"
#include "pipeline/pipeline_clock.hpp"
#include "platform/console_interrupt.hpp"
#include "platform/null_presenter.hpp"
#include "platform/thread_name.hpp"

namespace qex {

namespace {

std::string mode_string(bool simulate_mode) { return simulate_mode ? "SIMULATE" : "REAL (GPU-free)"; }

// One closing-report line: the label with its colon filled to 18 characters, then the value.
std::string report_line(const char* label, const std::string& value) {
    // The width of 18 is a minimum: "Uptime:" has 7 characters and gets 11 spaces after it, while
    // a longer label would push its value to the right rather than be cut.
    return strprintf("  %-18s%s", label, value.c_str());
}

}  // namespace

// Builds the shared parts (ring, result slot, warp core) and wires them to one wake signal; no
// thread starts and no capture or window is opened here. Clock is abstract and a stream cannot be
// copied, so both are held by reference and must outlive the driver. The options are a private
// copy, which the body below adjusts.
QEXv4Pipeline::QEXv4Pipeline(const PipelineOptions& options, std::ostream& out,
                             CaptureOpener open_capture, AIWorkerSettings worker_settings,
                             PresenterOpener open_presenter, const Clock& clock)
    : _options(options),
      _out(out),
      _open_capture(std::move(open_capture)),
      _worker_settings(std::move(worker_settings)),
      _open_presenter(open_presenter),
      _clock(clock),
      ring(std::make_shared<CaptureRingBuffer>(RING_CAPACITY)),
      ai_slot(std::make_shared<AIResultSlot>()),
      turbo(std::make_shared<TurboCore>(std::nullopt, out)),
      _scheduler(clock, DisplaySchedulerSettings{options.generate_above_45,
                                                 options.benchmark ? 0.0 : DisplayScheduler::DEFAULT_STAGE_MARGIN}),
      _capture_source_gone(std::make_shared<std::atomic<bool>>(false)) {
    hud_shown = options.hud;
    turbo->set_warp_full_threads(_options.warp_threads);
    // A multiplier of 1 or less becomes 2, and one above the worker's maximum becomes that
    // maximum, so later code can rely on the range.
    _options.multi = std::clamp(_options.multi, 2, AIWorker::MAX_MULTIPLIER);
    // The delay can be set in the worker settings or in the options; the longer of the two wins.
    _worker_settings.test_flow_delay = std::max(_worker_settings.test_flow_delay, _options.test_flow_delay);
    _worker_settings.frame_path = _options.frame_path;
    // At the game's size generated frames are warped at the shown size from the shown frames.
    if (_options.frame_path == FramePath::Game) _options.warp_at_display = true;
    // The ring, the result slot and the failure callbacks all notify the same _wake, on which
    // _display_loop sleeps. Without this a new frame or result would be noticed only when that
    // sleep ran out.
    ring->notify_on_push(_wake);
    ai_slot->notify_on_put(_wake);
    // A stage that fails wakes the display loop, which ends the run.
    _capture_thread.on_failure([wake = _wake] { wake->notify(); });
}

// Stops the users before what they use: the capture thread reads from _cam, so it is stopped
// first. After run() or finish_without_running() the same stops are made a second time, so each of
// them has to accept being repeated.
QEXv4Pipeline::~QEXv4Pipeline() {
    // A driver whose run never happened still owns threads and a context only if init steps
    // succeeded; release them quietly.
    _capture_thread.stop(THREAD_STOP_WAIT);
    if (ai_worker) ai_worker->stop();
    if (_cam) {
        // An exception that left a destructor would end the process, so a failing stop is
        // swallowed.
        try {
            _cam->stop();
        } catch (...) {
        }
    }
}

// Writes one whole line under _out_lock, so lines said from several threads do not mix, and
// flushes it at once. The mutex is not recursive: code that holds _out_lock, as the end of
// _print_stats does, must not call this.
void QEXv4Pipeline::_say(const std::string& line) {
    std::lock_guard<std::mutex> lock(_out_lock);
    _out << line << std::endl;
}

// Prepares everything but capture and window: checks the model files, picks the device,
// initialises the warp context, then builds and warms up the worker that is handed that context.
// It returns false after printing the reason, or without one when cancel_start interrupted it.
// What was set up by then stays in place for _cleanup to release.
bool QEXv4Pipeline::init_engine() {
    namespace fs = std::filesystem;
    const std::string espcn = upscaler_path_for(_worker_settings);
    const std::string& rife = _worker_settings.rife_path;
    if (!fs::exists(espcn)) {
        _say("[FATAL] ESPCN model not found: " + espcn);
        return false;
    }
    // The flow model is needed only when it estimates the flow, the refinement only for the
    // hybrid flow.
    const bool flow_model = _worker_settings.flow_backend == FlowBackend::Model;
    if (flow_model && !fs::exists(rife)) {
        _say("[FATAL] RIFE flow model not found: " + rife);
        return false;
    }
    const std::string& refine = _worker_settings.refine_path;
    const bool hybrid = _worker_settings.flow_backend == FlowBackend::Hybrid;
    if (hybrid && !fs::exists(refine)) {
        _say("[FATAL] Flow refinement model not found: " + refine);
        return false;
    }
    // With an error code file_size does not throw, so a file that disappears after the exists
    // check cannot end the start here; the size is only printed.
    std::error_code ec;
    _say(strprintf("  ESPCN x2: %s (%.0f KB)", espcn.c_str(), double(fs::file_size(espcn, ec)) / 1024.0));
    if (flow_model) _say(strprintf("  RIFE flow: %s (%.0f KB)", rife.c_str(), double(fs::file_size(rife, ec)) / 1024.0));
    else if (hybrid)
        _say(strprintf("  Flow refinement: %s (%.0f KB)", refine.c_str(), double(fs::file_size(refine, ec)) / 1024.0));
    else _say(std::string("  Flow: ") + flow_backend_name(_worker_settings.flow_backend));
    _say(std::string("  Frame sizes: ") + frame_path_label(_options.frame_path) +
         (_options.frame_path == FramePath::Game
              ? " (real frames as captured, upscaled 2x only for a larger screen area; flow at 1/2 to 1/4 of the frame, at most 270 rows)"
              : " (frames reduced to 960x540, upscaled from 480x270, flow at 320x192)"));

    int device_id = 0;
    if (_options.cpu_inference) {
        _say("  [Engine] CPU inference mode");
    } else {
        const DeviceChoice choice = detect_igpu_device_id();
        if (!choice.device_id) {
            _say("  [Engine] iGPU not available: " + choice.text);
            // The fallback is written into the stored option, because the worker built below reads
            // its CPU mode from there. The device id then stays 0.
            _options.cpu_inference = true;
        } else {
            device_id = *choice.device_id;
            _say("  " + choice.text);
        }
    }

    turbo->init_context(UPSCALE_OUT_W, UPSCALE_OUT_H, FLOW_W, FLOW_H);
    // Tells _cleanup that there is a context to release, also when a later step of the start
    // fails.
    _context_ready = true;

    // Used by both handlers below. The lock is needed because cancel_start may be reading
    // ai_worker on another thread, and it is free at that point: the block in the try that held it
    // has been left.
    auto forget_worker = [this] {
        std::lock_guard lock(_start_lock);
        ai_worker.reset();
    };
    try {
        // Built into a local first, so the lock is held only for the assignment and cancel_start
        // never waits for the construction.
        auto worker = std::make_shared<AIWorker>(device_id, ring, ai_slot, turbo, _options.simulate_mode,
                                                 _options.cpu_inference, _worker_settings, _out);
        {
            std::lock_guard lock(_start_lock);  // from now on cancel_start reaches its runs
            ai_worker = worker;
        }
        // Publishing the worker before reading the flag leaves no gap: cancel_start sets the flag
        // before it takes the lock, so a cancel that found no worker is seen here, and a later one
        // finds the worker and cancels its runs.
        if (!_start_cancelled.load()) ai_worker->warmup(MODEL_WARMUP_RUNS);
        ai_worker->set_multiplier(_options.multi);
        ai_worker->on_failure([wake = _wake] { wake->notify(); });
    } catch (const ModelContractError& e) {
        // A refused model is reported even after a cancel, unlike the failures in the handler
        // below.
        _say(model_refused_line(e));
        forget_worker();
        return false;
    } catch (const std::exception& e) {
        if (!_start_cancelled.load()) {  // a warm-up run cancelled by an interrupt is no failure
            _say(std::string("[FATAL] AI worker init failed: ") + e.what());
            std::cerr << "AI worker init failed:\n  " << type_name(e) << ": " << e.what() << std::endl;
        }
        forget_worker();
        return false;
    }
    // Covers a cancel that raised no exception, for instance one that came before the warm-up and
    // made it be skipped. The worker is kept here, and _cleanup stops it.
    if (_start_cancelled.load()) return false;
    _warmup_warp(WARP_WARMUP_RUNS);
    return true;
}

// Meant to be called from another thread while init_engine runs. The flag is set before the lock
// is taken; init_engine depends on that order to miss no cancel. As it locks a mutex, it does not
// belong in a signal handler.
void QEXv4Pipeline::cancel_start() {
    _start_cancelled = true;
    std::lock_guard lock(_start_lock);
    if (ai_worker) ai_worker->cancel_runs();
}

// Times n warps on random input. The mean is kept in _warmup_warp_ms, from which
// _expected_warp_seconds estimates until the display loop has timed a warp of its own.
void QEXv4Pipeline::_warmup_warp(int n) {
    // The warp the display loop will make: on the game path at the screen's size (960 x 540
    // before the screen is known) along a flow of the size chosen for it; on the fixed path at
    // flow size, enlarged.
    const bool game = _options.frame_path == FramePath::Game;
    const cv::Size frame_size = game && _screen_w > 0 ? cv::Size(_screen_w, _screen_h) : cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H);
    const cv::Size flow_size = game ? flow_size_for(frame_size, _worker_settings.flow_backend) : cv::Size(FLOW_W, FLOW_H);
    // The image helpers take height before width, the reverse of cv::Size. On a game path with a
    // 1920x1080 screen the image gets 1080 rows and 1920 columns; on the fixed path it has the
    // size of the flow.
    const cv::Mat lr = random_image(game ? frame_size.height : flow_size.height, game ? frame_size.width : flow_size.width);
    const FlowField flow = random_flow(flow_size.height, flow_size.width);
    const BlendMask mask = random_mask(flow_size.height, flow_size.width);
    const Clock& clock = _clock;
    // The window holds at least one entry, even when n is zero or negative and the loop below does
    // not run.
    SlidingWindow times(size_t(std::max(1, n)));
    for (int i = 0; i < n; ++i) {
        const double start = clock.now();
        if (game) turbo->warp_full(lr, lr, flow, mask);
        else turbo->warp(lr, lr, flow, mask, cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H));
        const double elapsed_ms = (clock.now() - start) * 1000.0;
        // The first WARP_WARMUP_UNTIMED runs are made but left out, so the mean describes later
        // warps and not the first calls.
        if (i >= WARP_WARMUP_UNTIMED) times.push(elapsed_ms);
    }
    _warmup_warp_ms = times.mean();
    _say(strprintf("  [Warp] Warmup done (%d iters, avg %.1fms, %s)", n, times.mean(),
                turbo->available() ? "DLL" : accel_tag(false).c_str()));
}

// Opens and starts the capture, then polls until a first frame tells the size in _screen_w and
// _screen_h, which the windows are built from. On failure _cam may already be set and started;
// _cleanup or the destructor stops it.
bool QEXv4Pipeline::init_capture() {
    try {
        _cam = _open_capture();
        _cam->start(CAPTURE_FPS);
    } catch (const std::exception& e) {
        _say(std::string("[FATAL] Screen capture init failed: ") + e.what());
        return false;
    }
    for (int attempt = 0; attempt < SCREEN_PROBE_TRIES; ++attempt) {
        std::shared_ptr<const cv::Mat> frame;
        try {
            frame = _cam->latest_frame();
        } catch (const std::exception& e) {
            _say(std::string("[FATAL] Screen capture init failed: ") + e.what());
            return false;
        }
        // A null frame means that none has arrived yet, which is no error; only running out of
        // tries is.
        if (frame) {
            _screen_h = frame->rows;
            _screen_w = frame->cols;
            // The frames' size: the screen's, or the captured window's.
            _say(strprintf(_options.captures_window ? "  Window size: %dx%d" : "  Screen: %dx%d", _screen_w, _screen_h));
            return true;
        }
        _clock.sleep(SCREEN_PROBE_SLEEP);
    }
    _say("[FATAL] No frames received");
    return false;
}

// Runs the whole session on the calling thread and returns after the cleanup and the report.
// init_capture must have succeeded before, since the capture thread dereferences _cam unchecked
// and the windows need the screen size. The worker is optional.
void QEXv4Pipeline::run() {
    running = true;
    _t_start = _clock.now();
    // A limit of 60 gives an interval of 1/60 s, about 16.7 ms; zero or less gives 0.0, so there
    // is no division by zero.
    const double cap_interval = _options.cap_fps > 0 ? 1.0 / _options.cap_fps : 0.0;
    // The thread gets its own copies of the shared handles and does not capture the driver. If it
    // does not stop in time and is let go, the ring, the core and the end flag stay alive for it.
    // The clock is passed as a plain pointer and has to outlive the thread.
    _capture_thread.start([cam = _cam, core = std::shared_ptr<FrameCore>(turbo), ring = ring,
                           source_gone = _capture_source_gone, clock = &_clock,
                           cap_interval](const std::atomic<bool>& stop) {
        if (run_capture_loop(*cam, *core, *ring, stop, *clock, cap_interval) == CaptureLoopEnd::source_gone)
            source_gone->store(true);
    });
    if (ai_worker) ai_worker->start();

    // A benchmark run shows nothing, the comparison panel included: it opens no window.
    if (_options.benchmark) {
        // This branch leaves _screen_watch and _presenter_name unset, so the loop makes no screen
        // checks and the report has no presenter line.
        overlay = std::make_unique<OverlayWindow>(_screen_w, _screen_h, NullPresenter::open());
    } else {
        _screen_watch = ScreenWatch::open();
        _open_window();
    }
    _say("");
    _say("  QEX v4 is running! [" + mode_string(_options.simulate_mode) + "] [" +
         accel_label(turbo->available()) + "]");
    if (!_options.benchmark) {
        _say("  Ctrl+Shift+G = toggle | Ctrl+Shift+S = stats | Ctrl+Shift+Q = quit");
        _say("");
    }
    _display_loop();
    _cleanup();
}

// Creates the window for the current mode and size, and tells the worker what area its frames will
// cover. It is called at the start of a run and again after each screen change, so it must work
// while an older window exists. Comparison mode takes precedence over overlay mode.
void QEXv4Pipeline::_open_window() {
    const bool overlay_mode = _options.overlay_mode && !_options.compare_mode;
    // Assigning the new window alone would not do: make_unique builds it before the old one is
    // freed, so for a moment both would be open.
    overlay.reset();  // one window at a time
    // On the fixed path the window shows at most 720 rows; at the game's size it shows frames
    // at the size they have.
    const bool game = _options.frame_path == FramePath::Game;
    const int max_rows = game ? 0 : OverlayWindow::MAX_DISPLAY_ROWS;
    if (!overlay_mode) {
        // The comparison window has a fixed size of its own; the plain window takes the captured
        // size. For the plain window the worker is told at most the largest window size, not the
        // full screen.
        const int w = _options.compare_mode ? TARGET_W : _screen_w;
        const int h = _options.compare_mode ? TARGET_H : _screen_h;
        overlay = std::make_unique<OverlayWindow>(w, h, false, _out, MonitorInfo{}, _options.present_path,
                                                  _open_presenter, max_rows);
        _presenter_name = overlay->present_path();
        // The comparison panel shows frames at their own size in its quarters.
        if (ai_worker && !_options.compare_mode)
            ai_worker->set_covered_size({std::min(w, OverlayWindow::MAX_WINDOW_W), std::min(h, OverlayWindow::MAX_WINDOW_H)});
        return;
    }
    // Stays empty when no screen layout can be read; the size then falls back to the captured one
    // below.
    MonitorInfo place;
    const ScreenLayout layout = current_screen_layout();
    if (!layout.screen.empty()) {
        const cv::Rect screen(cv::Point(0, 0), layout.screen);
        const NativeWindow captured = _cam ? _cam->window() : 0;
        // An area is looked up only for a captured window. If the lookup yields nothing, the whole
        // screen is covered, just as when the desktop is captured.
        const std::optional<cv::Rect> window_area = captured != 0 ? window_screen_area(captured) : std::nullopt;
        if (window_area) {
            place = monitor_for_area(layout, *window_area);
        } else {
            // The whole desktop is captured: the whole screen is covered, at the refresh of the
            // monitor that shows most of it.
            place = MonitorInfo{"screen", screen, monitor_for_area(layout, screen).refresh_hz};
        }
    }
    const int w = place.area.empty() ? _screen_w : place.area.width;
    const int h = place.area.empty() ? _screen_h : place.area.height;
    overlay = std::make_unique<OverlayWindow>(w, h, true, _out, place, _options.present_path, _open_presenter, max_rows);
    _presenter_name = overlay->present_path();
    // Frames captured smaller than the area covered are upscaled to it.
    if (ai_worker) ai_worker->set_covered_size({w, h});
}

// Rebuilds the window after a screen change and returns the size that captured frames should soon
// have. The result is empty when a single window is captured, since its frames do not take their
// size from the screen; _screen_w and _screen_h then keep the window's size.
cv::Size QEXv4Pipeline::_follow_screen_change(const ScreenLayout& layout) {
    _say(strprintf("  [Display] The screen changed to %dx%d (%zu monitor%s)", layout.screen.width,
                   layout.screen.height, layout.monitors.size(), layout.monitors.size() == 1 ? "" : "s"));
    const bool desktop = !_cam || _cam->window() == 0;
    if (desktop) {
        // Must be updated before _open_window, which reads these sizes.
        _screen_w = layout.screen.width;
        _screen_h = layout.screen.height;
    }
    _open_window();
    return desktop ? layout.screen : cv::Size();
}

// The heart of a run. Each pass checks the reasons to end, services the window, hands new frames
// and then new results to the scheduler, and carries out the one action the scheduler returns:
// sleep, skip, or show a frame. The scheduler decides what is shown and when; this loop does the
// drawing, waiting and bookkeeping. Every way out leads back to run(), which cleans up.
void QEXv4Pipeline::_display_loop() {
    const Clock& clock = _clock;
    DisplayTrace trace(_options.display_trace);
    ConsoleInterruptScope interrupt;

    // The id of the last frame handed to the scheduler. Starting at 0 makes 1 the first id asked
    // for.
    int64_t accepted_counter = 0;
    // Set whenever a real frame is shown and dereferenced when a generated one is drawn, so the
    // loop relies on the scheduler to offer a real frame first.
    ImageHandle latest_game_frame;
    // Kept for the comparison panel, which shows the last generated frame next to a real one; null
    // until there is one.
    std::shared_ptr<cv::Mat> latest_generated;
    double serviced_at = clock.now();
    double screen_checked_at = serviced_at;
    cv::Size awaited_size;  // after a screen change: the size the desktop's frames will have
    // benchmark_done adds one each time it is called in a benchmark run, so it must be called
    // exactly once for each frame shown. In other runs it counts nothing.
    int64_t benchmark_count = 0;
    // With a start at 1000.0 and a duration of 30 the run ends at 1030.0; 0.0 stands for no limit.
    const double end_at = _options.duration > 0 ? _t_start + _options.duration : 0.0;
    uint64_t seen = _wake->sequence();

    // When the frame just shown reached the screen: the window's own report, or now.
    auto presented_at = [&] {
        const double presented = overlay->last_present_time();
        return presented > 0.0 ? presented : clock.now();
    };
    // True when a benchmark run has counted its last frame.
    auto benchmark_done = [&] { return _options.benchmark && ++benchmark_count >= BENCHMARK_FRAMES; };
    // Draws `image` with the HUD (a copy when it is shared) into the window, not shown yet.
    auto stage = [&](const cv::Mat& image, bool owned, const cv::Mat& raw, const cv::Mat* upscaled, bool is_interp) {
        // Nothing is copied or drawn for a window that shows no frames, and no drawing time is
        // reported.
        if (!overlay->shows_frames()) return;
        const double start = clock.now();
        if (_options.compare_mode) {
            // Without a separate upscaled image the shown image takes that place. The generated
            // place holds the image itself when it is a generated frame, otherwise the last
            // generated one, if there is any.
            cv::Mat panel = _build_compare_panel(raw, upscaled ? *upscaled : image,
                                                 is_interp ? &image : latest_generated.get());
            _draw_hud(panel, is_interp);
            overlay->stage(panel);
            _save_screenshot_if_asked(panel);
        } else {
            // Copying a cv::Mat shares its pixels. Without the clone the HUD would be drawn into
            // an image that other holders still read, such as a captured frame or a worker's
            // result.
            cv::Mat frame = owned ? image : image.clone();
            _draw_hud(frame, is_interp);
            overlay->stage(frame);
            _save_screenshot_if_asked(frame);
        }
        _scheduler.staged(clock.now() - start);
    };
    // Shows the staged frame so that it reaches the screen at `target` (a refresh where the
    // display's timing is known); returns the moment the show began, and false in `keep_going`
    // when q was pressed.
    auto show_at = [&](const RefreshTiming& timing, double target, bool& keep_going) {
        _scheduler.pacer().wait_until(show_start_for(timing, target));
        // Read after the wait, so that the difference to the presentation time covers the show
        // alone and not the time spent waiting for it.
        const double handed = clock.now();
        keep_going = overlay->show_staged();
        // A show counts as a service of the window and puts off the next service call.
        serviced_at = clock.now();
        return handed;
    };

    while (running && !interrupt.interrupted()) {
        // A display server that went away fails the stages that use it too: it is the cause.
        if (desktop_display_lost()) {
            _say("  [Display] The connection to the display was lost");
            _display_lost = true;
            break;
        }
        if (const std::string failure = _stage_failure_line(); !failure.empty()) {
            _say(failure);
            break;
        }
        if (_capture_source_gone->load()) {
            _say("  [Capture] The captured window was closed");
            break;
        }
        // This one reading serves the whole pass: the end check, the intervals, the results taken
        // in and the scheduler's decision all refer to the same moment.
        const double now = clock.now();
        if (end_at > 0.0 && now >= end_at) break;
        // On a schedule of its own: while frames are shown back to back each show counts as a
        // service of the window, and a change of the screen went unnoticed for the rest of the run.
        if (_screen_watch && now - screen_checked_at >= SCREEN_CHECK_INTERVAL) {
            screen_checked_at = now;
            // Following the change replaces the object behind overlay, so no pointer to the window
            // may be kept from one pass to the next.
            if (std::optional<ScreenLayout> changed = _screen_watch->take_change())
                awaited_size = _follow_screen_change(*changed);
        }
        if (now - serviced_at >= SERVICE_INTERVAL) {
            if (!overlay->service()) break;
            serviced_at = clock.now();
        }
        // Read before the ring and the slot are emptied. Anything that arrives after this line
        // raises the number, so the wait further down can tell that there is news; read later, it
        // could hide an arrival and the loop would sleep through it.
        seen = _wake->sequence();

        // Every frame the capture accepted since the last pass, in order, then the results.
        const int64_t counter = ring->frame_counter();
        // With 4 as the last id and a counter of 7, ids 5, 6 and 7 are handed over in that order.
        // One that the ring no longer holds is reported as lost, so the scheduler hears of every
        // id.
        for (int64_t fid = accepted_counter + 1; fid <= counter; ++fid) {
            if (std::optional<CaptureEntry> entry = ring->entry_with_fid(fid))
                _scheduler.ingest_frame(entry->fid, entry->bgr, entry->timestamp);
            else _scheduler.ingest_lost(fid);
        }
        accepted_counter = std::max(accepted_counter, counter);
        // Empties the slot, since several results can have come in since the last pass. The frames
        // went in first, so a result does not reach the scheduler ahead of its frames.
        while (std::optional<AIResult> taken = ai_slot->get()) {
            std::optional<double> captured_at;
            // Looked up before the result is moved from below. The time stays empty when the ring
            // has already given up the frame.
            if (std::optional<CaptureEntry> source = ring->entry_with_fid(taken->pair_id)) captured_at = source->timestamp;
            _scheduler.ingest_result(std::move(*taken), now, captured_at);
        }
        _scheduler.set_conditions(DisplayConditions{enabled.load(), ai_worker ? ai_worker->multiplier_in_effect() : 2,
                                                    _expected_warp_seconds()});
        // Asked after set_conditions, so that the answer takes account of this pass's toggle,
        // multiplier and warp estimate.
        if (ai_worker) ai_worker->set_flow_wanted(_scheduler.generating());

        const RefreshTiming timing = overlay->refresh_timing();
        DisplayAction action = _scheduler.next(now, timing);
        // Dropped frames take no screen time, so they are traced and the scheduler is asked again
        // for the same moment until it has something else to do.
        while (action.step == DisplayStep::Drop) {
            trace.dropped(action.content);
            action = _scheduler.next(now, timing);
        }
        switch (action.step) {
        // Not reached, because the loop above ends only on another step; the case is here because
        // the switch has no default.
        case DisplayStep::Drop:
            break;
        case DisplayStep::Sleep: {
            // Until it is due, or a frame or result arrives; the window is serviced at least
            // every SERVICE_INTERVAL.
            double until = std::min(action.at, serviced_at + SERVICE_INTERVAL);
            if (end_at > 0.0) until = std::min(until, end_at);
            // The clock is read anew, because taking in frames and results has used up part of the
            // time since `now`.
            seen = _wake->wait(seen, std::min(until - clock.now(), MAX_SLEEP));
            break;
        }
        case DisplayStep::Skip:
            trace.skipped(action.at, action.content);
            break;
        case DisplayStep::ShowGenerated: {
            // Warped as soon as its pair is there, drawn ahead, then shown at its time: a show
            // that takes long right before it does not make it late.
            // On the game path the worker made it already (shared: drawn on a copy).
            const ImageHandle made = action.flow_step->generated;
            std::shared_ptr<cv::Mat> generated;
            if (made) {
                // Only the image header is new; the pixels are still the worker's. For that reason
                // stage is told below that the frame is not owned, and it clones it before
                // drawing.
                generated = std::make_shared<cv::Mat>(*made);
            } else {
                const double warp_start = clock.now();
                generated = std::make_shared<cv::Mat>(
                    generate_frame(*turbo, *action.result, *action.flow_step, _options.warp_at_display));
                // Other threads may ask for the live figures, hence the lock. It must be released
                // at the end of this block: drawing the HUD takes _stats_lock again through
                // _mean_warp_ms and would otherwise deadlock.
                std::lock_guard<std::mutex> lock(_stats_lock);
                _warp_times.push((clock.now() - warp_start) * 1000.0);
            }
            // The warp itself may have used up the time. The frame is then given up before it is
            // drawn, and the scheduler is told; the break leaves only the switch, so the run goes
            // on.
            if (clock.now() > action.latest_start) {
                _scheduler.late(action);
                trace.skipped(action.at, action.content);
                break;
            }
            latest_generated = generated;
            stage(*generated, !made, *latest_game_frame, action.result->upscaled1.get(), true);
            bool keep_going = true;
            const double handed = show_at(timing, action.at, keep_going);
            // A return, since a break here would leave only the switch and the loop would carry on
            // after the user quit.
            if (!keep_going) return;
            const double presented = presented_at();
            _scheduler.shown(action, presented);
            trace.generated(presented, action.at, action.content, presented - handed, action.result->put_at);
            if (benchmark_done()) return;
            break;
        }
        case DisplayStep::ShowReal: {
            // Generated frames that follow are staged with this one as their raw image.
            latest_game_frame = action.captured;
            // Passed as not owned, since the captured or upscaled image is shared. The upscaled
            // argument is null for a frame shown as captured.
            stage(*action.frame, false, *action.captured, action.upscaled ? action.frame.get() : nullptr, false);
            bool keep_going = true;
            const double handed = show_at(timing, action.at, keep_going);
            if (!keep_going) return;
            const double presented = presented_at();
            // After a screen change older frames may still arrive in the former size. The message
            // waits for the first shown frame of the new size, and clearing awaited_size makes it
            // appear once per change.
            if (!awaited_size.empty() && action.captured->size() == awaited_size) {
                _say(strprintf("  [Display] Showing captured frames of %dx%d", awaited_size.width, awaited_size.height));
                awaited_size = cv::Size();
            }
            // Read before shown() updates the scheduler, so the trace records the hold that
            // applied to this frame.
            const double hold = _scheduler.hold();
            _scheduler.shown(action, presented);
            if (action.upscaled) trace.real(presented, action.content, action.captured_at, presented - handed, hold);
            else trace.raw(presented, action.content, action.captured_at, presented - handed, hold);
            if (benchmark_done()) return;
            break;
        }
        }
    }
}

// A false result means the thread did not end within THREAD_STOP_WAIT and was left running;
// _cleanup then keeps the context it may still use.
void QEXv4Pipeline::_stop_capture_thread() {
    if (!_capture_thread.stop(THREAD_STOP_WAIT)) _threads_let_go = true;
}

// Returns an empty string while all stages work. Otherwise it also stores the stage's name in
// _failed_stage. The capture is asked first, so it is the one named when both have failed.
std::string QEXv4Pipeline::_stage_failure_line() {
    std::string what;
    if (_capture_thread.failure()) {
        _failed_stage = _capture_thread.name();
        what = _capture_thread.failure_text();
    } else if (ai_worker && ai_worker->failure()) {
        _failed_stage = AIWorker::THREAD_NAME;
        what = ai_worker->failure_text();
    } else {
        return {};
    }
    return "[FATAL] The " + _failed_stage + " stage failed: " + what;
}

// Shutdown and report for a start that never reached run(). While _t_start is 0.0 the uptime is
// zero and the per-second lines are left out.
void QEXv4Pipeline::finish_without_running() { _cleanup(); }

// The order matters: the capture thread ends before its source is stopped, and both threads are
// stopped before the window and the context go. The report comes last and can still read the
// worker's figures, because the worker is stopped but not released.
void QEXv4Pipeline::_cleanup() {
    running = false;
    _stop_capture_thread();
    if (_cam) {
        try {
            _cam->stop();
        } catch (...) {
            // stopping is best effort
        }
    }
    if (ai_worker && !ai_worker->stop()) _threads_let_go = true;
    if (overlay) overlay->destroy();
    _screen_watch.reset();
    // A worker that was let go may still be inside a conversion that is handed the context: it
    // is then left to the end of the process (which follows at once) rather than released under it.
    if (_context_ready && !_threads_let_go) {
        turbo->cleanup();
        // Cleared so that a second cleanup does not release the context again.
        _context_ready = false;
    }
    _print_stats();
}

// Collects all lines first and writes them in one go under _out_lock, so that no line from _say
// can land inside the report.
void QEXv4Pipeline::_print_stats() {
    const double elapsed = _t_start > 0.0 ? _clock.now() - _t_start : 0.0;
    const DisplayCounts counts = _scheduler.counts();
    const int64_t displayed = counts.real + counts.generated;
    const std::string rule(60, '=');
    std::vector<std::string> lines{"", rule, "  QEX v4 Turbo -- Session Report", rule};
    lines.push_back(report_line("Acceleration:", accel_label(turbo->available())));
    lines.push_back(report_line("Mode:", _options.simulate_mode ? "SIMULATE" : "REAL"));
    lines.push_back(report_line("Frame path:", frame_path_label(_options.frame_path)));
    lines.push_back(report_line("Uptime:", strprintf("%.1fs", elapsed)));
    lines.push_back(report_line("Game frames:", std::to_string(counts.real)));
    lines.push_back(report_line("Interp frames:", std::to_string(counts.generated)));
    lines.push_back(report_line("Interp skipped:", std::to_string(counts.skipped)));
    lines.push_back(report_line("Total displayed:", std::to_string(displayed)));
    lines.push_back(report_line("Not upscaled:", std::to_string(counts.not_upscaled)));
    if (counts.dropped > 0) lines.push_back(report_line("Not shown:", std::to_string(counts.dropped)));
    // Guards the divisions below. As an example, 300 real and 300 generated frames in 10 seconds
    // give a measured rate of 60.0.
    if (elapsed > 0.0) {
        lines.push_back(report_line("Measured FPS:", strprintf("%.1f", double(displayed) / elapsed)));
        lines.push_back(report_line("Distinct FPS:", strprintf("%.1f", double(_scheduler.distinct().total()) / elapsed)));
        lines.push_back(report_line("Game FPS:", strprintf("%.1f", _scheduler.pacer().estimated_game_fps())));
    }
    const LatencyRecorder& latency = _scheduler.latency();
    if (latency.count() > 0)
        lines.push_back(report_line("Latency:", strprintf("%.1fms median, %.1fms p90", latency.whole_run(0.5) * 1000.0,
                                                       latency.whole_run(0.9) * 1000.0)));
    lines.push_back(report_line("Hit rate:", strprintf("%.1f%%", _scheduler.pacer().hit_rate())));
    if (!_presenter_name.empty()) lines.push_back(report_line("Presenter:", _presenter_name));
    // The warp of the generated frames: the worker's synthesis on the game path.
    if (const double warp_ms = _mean_warp_ms(); warp_ms > 0.0)
        lines.push_back(report_line("Avg warp:", strprintf("%.1fms", warp_ms)));
    if (ai_worker) {
        lines.push_back(report_line("Avg ESPCN:", strprintf("%.1fms", ai_worker->avg_espcn_ms())));
        lines.push_back(report_line("Avg RIFE:", strprintf("%.1fms", ai_worker->avg_rife_ms())));
        lines.push_back(report_line("Avg AI total:", strprintf("%.1fms", ai_worker->avg_total_ms())));
        const int64_t hits = ai_worker->cache_hits();
        const int64_t total = hits + ai_worker->cache_misses();
        // Without any lookup the rate is 0 instead of a division by zero; 30 hits and 10 misses
        // give 75%.
        const double rate = total > 0 ? double(hits) / double(total) * 100.0 : 0.0;
        // The casts match %lld, as int64_t is a different type on some platforms.
        lines.push_back(report_line("ESPCN cache:", strprintf("%lld/%lld (%.0f%%)", (long long)hits,
                                                            (long long)total, rate)));
        lines.push_back(report_line("Flow pairs:", strprintf("%lld, %lld frames upscaled only",
                                                           (long long)ai_worker->flow_pairs(),
                                                           (long long)ai_worker->upscale_only_frames())));
        // The line is left out when no frame was upscaled in either way.
        if (const int64_t bicubic = ai_worker->bicubic_upscales(); bicubic > 0 || ai_worker->network_upscales() > 0) {
            // Lite upscales are part of the network's count: 100 by the network with 30 lite are
            // printed as 70 full and 30 lite.
            const int64_t lite = ai_worker->lite_upscales();
            lines.push_back(report_line(
                "Upscales:", strprintf("%lld by the network (%lld full, %lld lite), %lld bicubic (network over budget); "
                                       "last by the %s",
                                       (long long)ai_worker->network_upscales(),
                                       (long long)(ai_worker->network_upscales() - lite), (long long)lite,
                                       (long long)bicubic, upscaler_label(ai_worker->upscaler_in_use()))));
        }
        // The multiplier in effect may differ from the one asked for, so both are shown, for
        // example "x2 of x4".
        lines.push_back(report_line("Multiplier:", strprintf("x%d of x%d", ai_worker->multiplier_in_effect(), _options.multi)));
    }
    lines.push_back(rule);
    std::lock_guard<std::mutex> lock(_out_lock);
    for (const auto& line : lines) _out << line << "\n";
    _out.flush();
}

// Only notes the path; the display loop writes the picture with the next frame it stages. A second
// request made before then replaces the first.
void QEXv4Pipeline::request_screenshot(const std::string& path) {
    std::lock_guard<std::mutex> lock(_screenshot_lock);
    _screenshot_path = path;
}

// Runs on the display loop's thread with the frame as drawn, HUD included. Swapping with an empty
// string takes the request and clears it in one step, so each request gives one picture, and the
// lock is free again before the slow write.
void QEXv4Pipeline::_save_screenshot_if_asked(const cv::Mat& shown) {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(_screenshot_lock);
        if (_screenshot_path.empty()) return;
        path.swap(_screenshot_path);
    }
    // The pictures directory a desktop names may not exist yet.
    std::error_code ec;
    // An error here is ignored on purpose, for instance for a bare file name without a directory;
    // if the directory really is missing, write_png reports it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    try {
        write_png(path, shown);
        _say("  [Screenshot] Saved " + path);
    } catch (const PngError& e) {
        // "cannot write PATH: REASON" as "Could not save PATH: REASON"
        const std::string what = e.what(), prefix = "cannot write " + path;
        // rfind at position 0 tests whether the text starts with the prefix. "cannot write a.png:
        // disk full" becomes "Could not save a.png: disk full"; any other text is appended whole
        // after a colon.
        _say("  [Screenshot] Could not save " + path + (what.rfind(prefix, 0) == 0 ? what.substr(prefix.size()) : ": " + what));
    }
}

// Only changes the flag and prints the new state. The display loop passes the flag to the
// scheduler on each pass, so the change takes effect with the next one.
void QEXv4Pipeline::toggle() {
    const bool now_enabled = !enabled.load();
    enabled = now_enabled;
    _say(std::string("  [QEX v4] ") + (now_enabled ? "ON" : "PAUSED"));
}

void QEXv4Pipeline::print_live_stats() {
    const RunFigures f = live_figures();
    _say("  [QEX v4 " + accel_tag(f.native_available) + "] " + live_stats_text(f));
}

// The time the scheduler should allow for making a generated frame. Measured warps are preferred,
// with the warm-up's mean until there are some; milliseconds become seconds, so 4.0 gives 0.004.
double QEXv4Pipeline::_expected_warp_seconds() const {
    // Generated frames the worker makes are in its result delay already.
    if (ai_worker && ai_worker->makes_generated_frames()) return 0.0;
    std::lock_guard<std::mutex> lock(_stats_lock);
    return (_warp_times.empty() ? _warmup_warp_ms : _warp_times.mean()) / 1000.0;
}

double QEXv4Pipeline::_cache_rate() const {
    if (!ai_worker) return 0.0;
    const int64_t hits = ai_worker->cache_hits();
    const int64_t total = hits + ai_worker->cache_misses();
    return total > 0 ? double(hits) / double(total) * 100.0 : 0.0;
}

// The warp time for display. Unlike _expected_warp_seconds it gives the worker's synthesis time
// when the worker makes the frames, and it does not fall back on the warm-up.
double QEXv4Pipeline::_mean_warp_ms() const {
    if (ai_worker && ai_worker->makes_generated_frames()) return ai_worker->avg_synthesis_ms();
    std::lock_guard<std::mutex> lock(_stats_lock);
    return _warp_times.mean();
}

// Gathers the figures for both the HUD and print_live_stats. They are read one after another, so
// they may be a moment apart. It takes _stats_lock through _mean_warp_ms and must not be called
// with that lock held.
RunFigures QEXv4Pipeline::live_figures() const {
    RunFigures f;
    f.generating = enabled;
    f.simulate_mode = _options.simulate_mode;
    f.game_size = _options.frame_path == FramePath::Game;
    if (f.game_size && ai_worker) f.upscaler = ai_worker->upscaler_in_use();
    f.native_available = turbo->available();
    f.shown_fps = _scheduler.fps().fps();
    f.game_fps = _scheduler.pacer().estimated_game_fps();
    // Without a worker the times are zero and the multiplier is 2, the same default the display
    // loop gives the scheduler.
    f.upscale_ms = ai_worker ? ai_worker->avg_espcn_ms() : 0.0;
    f.flow_ms = ai_worker ? ai_worker->avg_rife_ms() : 0.0;
    f.warp_ms = _mean_warp_ms();
    f.hit_rate = _scheduler.pacer().hit_rate();
    f.distinct_fps = _scheduler.distinct().fps();
    f.multiplier = ai_worker ? ai_worker->multiplier_in_effect() : 2;
    f.cache_rate = _cache_rate();
    // Latencies are kept in seconds and shown in milliseconds. These cover recent frames, while
    // the closing report uses the whole run.
    f.latency_ms = _scheduler.latency().recent(0.5) * 1000.0;
    f.latency_p90_ms = _scheduler.latency().recent(0.9) * 1000.0;
    f.generated = _scheduler.counts().generated;
    return f;
}

// Draws straight into the caller's pixels, so the caller must pass an image that nobody else
// reads. With the HUD hidden the figures are not even gathered.
void QEXv4Pipeline::_draw_hud(cv::Mat& frame, bool is_interp) const {
    if (!hud_shown) return;
    draw_hud(frame, live_figures(), is_interp);
}

cv::Mat QEXv4Pipeline::_build_compare_panel(const cv::Mat& raw_bgr, const cv::Mat& upscaled_bgr,
                                            const cv::Mat* interp_bgr) const {
    return build_compare_panel(raw_bgr, upscaled_bgr, interp_bgr, _options.simulate_mode);
}

}  // namespace qex
