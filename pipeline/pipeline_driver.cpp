#include "pipeline/pipeline_driver.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include <opencv2/imgcodecs.hpp>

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
#include "platform/thread_name.hpp"

namespace qex {

namespace {

std::string mode_string(bool simulate_mode) { return simulate_mode ? "SIMULATE" : "REAL (GPU-free)"; }

// One closing-report line: the label with its colon filled to 18 characters, then the value.
std::string report_line(const char* label, const std::string& value) {
    return strprintf("  %-18s%s", label, value.c_str());
}

}  // namespace

QEXv4Pipeline::QEXv4Pipeline(const PipelineOptions& options, std::ostream& out,
                             CaptureOpener open_capture, AIWorkerSettings worker_settings)
    : _options(options),
      _out(out),
      _open_capture(std::move(open_capture)),
      _worker_settings(std::move(worker_settings)),
      ring(std::make_shared<CaptureRingBuffer>(RING_CAPACITY)),
      ai_slot(std::make_shared<AIResultSlot>()),
      turbo(std::make_shared<TurboCore>(std::nullopt, out)),
      _capture_stop(std::make_shared<std::atomic<bool>>(false)),
      _capture_done(std::make_shared<CompletionSignal>()),
      _capture_source_gone(std::make_shared<std::atomic<bool>>(false)) {
    hud_shown = options.hud;
}

QEXv4Pipeline::~QEXv4Pipeline() {
    // A driver whose run never happened still owns threads and a context only if init steps
    // succeeded; release them quietly.
    _capture_stop->store(true);
    join_within(_capture_thread, *_capture_done, THREAD_STOP_WAIT);
    if (ai_worker) ai_worker->stop();
    if (_cam) {
        try {
            _cam->stop();
        } catch (...) {
        }
    }
}

void QEXv4Pipeline::_say(const std::string& line) {
    std::lock_guard<std::mutex> lock(_out_lock);
    _out << line << std::endl;
}

bool QEXv4Pipeline::init_engine() {
    namespace fs = std::filesystem;
    const std::string& espcn = _worker_settings.espcn_path;
    const std::string& rife = _worker_settings.rife_path;
    if (!fs::exists(espcn)) {
        _say("[FATAL] ESPCN model not found: " + espcn);
        return false;
    }
    // The flow model is needed only when it estimates the flow.
    const bool flow_model = _worker_settings.flow_backend == FlowBackend::Model;
    if (flow_model && !fs::exists(rife)) {
        _say("[FATAL] RIFE flow model not found: " + rife);
        return false;
    }
    std::error_code ec;
    _say(strprintf("  ESPCN x2: %s (%.0f KB)", espcn.c_str(), double(fs::file_size(espcn, ec)) / 1024.0));
    if (flow_model) _say(strprintf("  RIFE flow: %s (%.0f KB)", rife.c_str(), double(fs::file_size(rife, ec)) / 1024.0));
    else _say(std::string("  Flow: ") + flow_backend_name(_worker_settings.flow_backend));

    int device_id = 0;
    if (_options.cpu_inference) {
        _say("  [Engine] CPU inference mode");
    } else {
        const DeviceChoice choice = detect_igpu_device_id();
        if (!choice.device_id) {
            _say("  [Engine] iGPU not available: " + choice.text);
            _options.cpu_inference = true;
        } else {
            device_id = *choice.device_id;
            _say("  " + choice.text);
        }
    }

    turbo->init_context(UPSCALE_OUT_W, UPSCALE_OUT_H, FLOW_W, FLOW_H);
    _context_ready = true;

    try {
        ai_worker = std::make_shared<AIWorker>(device_id, ring, ai_slot, turbo, _options.simulate_mode,
                                               _options.cpu_inference, _worker_settings, _out);
        ai_worker->warmup(MODEL_WARMUP_RUNS);
    } catch (const std::exception& e) {
        _say(std::string("[FATAL] AI worker init failed: ") + e.what());
        std::cerr << "AI worker init failed:\n  " << type_name(e) << ": " << e.what() << std::endl;
        ai_worker.reset();
        return false;
    }
    _warmup_warp(WARP_WARMUP_RUNS);
    return true;
}

void QEXv4Pipeline::_warmup_warp(int n) {
    const cv::Mat lr = random_image(FLOW_H, FLOW_W);
    const FlowField flow = random_flow(FLOW_H, FLOW_W);
    const BlendMask mask = random_mask(FLOW_H, FLOW_W);
    const Clock& clock = pipeline_clock();
    SlidingWindow times(size_t(std::max(1, n)));
    for (int i = 0; i < n; ++i) {
        const double start = clock.now();
        turbo->warp(lr, lr, flow, mask, cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H));
        const double elapsed_ms = (clock.now() - start) * 1000.0;
        if (i >= WARP_WARMUP_UNTIMED) times.push(elapsed_ms);
    }
    _warmup_warp_ms = times.mean();
    _say(strprintf("  [Warp] Warmup done (%d iters, avg %.1fms, %s)", n, times.mean(),
                turbo->available() ? "DLL" : accel_tag(false).c_str()));
}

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
        if (frame) {
            _screen_h = frame->rows;
            _screen_w = frame->cols;
            _say(strprintf("  Screen: %dx%d", _screen_w, _screen_h));
            return true;
        }
        pipeline_sleep(SCREEN_PROBE_SLEEP);
    }
    _say("[FATAL] No frames received");
    return false;
}

void QEXv4Pipeline::_capture_loop(std::shared_ptr<DesktopCapture> cam, std::shared_ptr<FrameCore> core,
                                  std::shared_ptr<CaptureRingBuffer> ring,
                                  std::shared_ptr<std::atomic<bool>> stop,
                                  std::shared_ptr<CompletionSignal> done,
                                  std::shared_ptr<std::atomic<bool>> source_gone) {
    set_current_thread_name(CAPTURE_THREAD_NAME);
    try {
        if (run_capture_loop(*cam, *core, *ring, *stop) == CaptureLoopEnd::source_gone)
            source_gone->store(true);
    } catch (const std::exception& e) {
        std::cerr << "Exception in thread " << CAPTURE_THREAD_NAME << ": " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Exception in thread " << CAPTURE_THREAD_NAME << ": unknown error" << std::endl;
    }
    done->set();
}

void QEXv4Pipeline::run() {
    running = true;
    _t_start = pipeline_now();
    _capture_stop->store(false);
    _capture_done->reset();
    _capture_thread = std::thread(&QEXv4Pipeline::_capture_loop, _cam, std::shared_ptr<FrameCore>(turbo),
                                  ring, _capture_stop, _capture_done, _capture_source_gone);
    if (ai_worker) ai_worker->start();

    // A benchmark run shows nothing, the comparison panel included: it opens no window.
    if (!_options.benchmark) {
        const int w = _options.compare_mode ? TARGET_W : _screen_w;
        const int h = _options.compare_mode ? TARGET_H : _screen_h;
        overlay = std::make_unique<OverlayWindow>(w, h, _options.overlay_mode && !_options.compare_mode, _out);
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

void QEXv4Pipeline::_display_loop() {
    const Clock& clock = pipeline_clock();
    const bool show = !_options.benchmark;
    const bool compare = _options.compare_mode;
    const double cap_interval = _options.cap_fps > 0 ? 1.0 / _options.cap_fps : 0.0;
    DisplayTrace trace(_options.display_trace);
    ConsoleInterruptScope interrupt;

    int64_t accepted_counter = 0;
    ImageHandle latest_game_frame;
    double real_display_time = 0.0;  // read right after the last real frame was shown
    double real_shown_at = 0.0;      // read right before it was handed to the window
    int64_t benchmark_count = 0;
    AIResult result;  // the last result taken; empty handles until the first
    std::shared_ptr<cv::Mat> latest_generated;
    // The cap lets a frame in from this moment on (0: the first frame always passes). It is
    // counted from the moment the last frame became acceptable, its arrival or the cap's own
    // moment, not from when the loop got round to it, so a late pass does not push the cap,
    // and with it every later frame, further back.
    double cap_open_at = 0.0;

    // When the frame just shown reached the screen: the window's own report, or now.
    auto presented_at = [&] {
        const double presented = show && overlay ? overlay->last_present_time() : 0.0;
        return presented > 0.0 ? presented : clock.now();
    };

    // True when a benchmark run has counted its last frame.
    auto benchmark_done = [&] { return _options.benchmark && ++benchmark_count >= BENCHMARK_FRAMES; };

    while (running && !interrupt.interrupted()) {
        if (_capture_source_gone->load()) {
            _say("  [Capture] The captured window was closed");
            break;
        }
        if (desktop_display_lost()) {
            _say("  [Display] The connection to the display was lost");
            _display_lost = true;
            break;
        }
        if (_options.duration > 0 && clock.now() - _t_start >= _options.duration) break;

        // A new game frame, unless the cap holds it back.
        std::optional<CaptureEntry> entry;
        if (ring->frame_counter() > accepted_counter && (cap_interval <= 0 || clock.now() >= cap_open_at))
            entry = ring->get_latest();
        if (!entry) {
            std::this_thread::yield();
            continue;
        }
        const double accepted_at = clock.now();
        // When the frame became acceptable: its arrival in the ring, or the cap's opening if later.
        const double acceptable_at = std::max(std::min(entry->timestamp, accepted_at), cap_open_at);
        accepted_counter = entry->fid;
        if (cap_interval > 0) cap_open_at = acceptable_at + cap_interval;
        latest_game_frame = entry->bgr;

        bool new_result = false;
        if (std::optional<AIResult> taken = ai_slot->get()) {
            result = std::move(*taken);
            new_result = true;
        }
        const bool have_result = result.upscaled0 && result.upscaled1 && result.flow && result.mask;
        const bool generating =
            enabled && (_options.generate_above_45 || pacer.should_interpolate()) && have_result;
        bool hold_back = generating;
        // While generating, the real frame goes out half an interval after the frame became
        // acceptable, plus the time the warp of the generated frame before it is expected to
        // take. Anchoring there (not on the moment the loop got round to it) keeps a late pass
        // from pushing every later frame back.
        const double interval = pacer.frame_interval();
        const double warp_allowance = std::min(_expected_warp_seconds() + WARP_MARGIN, 0.25 * interval);
        const double real_due = acceptable_at + warp_allowance + 0.5 * interval;

        // The new result's midpoint, half-way between the previous real frame and the real
        // frame that follows it half an interval after this acceptance.
        if (generating && new_result) {
            const double warp_start = clock.now();
            auto generated = std::make_shared<cv::Mat>(generate_frame(*turbo, result, false));
            {
                std::lock_guard<std::mutex> lock(_stats_lock);
                _warp_times.push((clock.now() - warp_start) * 1000.0);
            }
            // Both ends are times at which a frame is handed to the window, so the three frames
            // come out evenly spaced.
            const double previous_real = real_shown_at > 0.0 ? real_shown_at : acceptable_at;
            // wait_for_midpoint aims half an interval after the time it is given.
            const double target = pacer.wait_for_midpoint(0.5 * (previous_real + real_due) - 0.5 * interval);
            const double content = double(result.pair_id) - 0.5;
            if (pacer.is_too_late(target)) {
                ++_total_interp_skipped;
                trace.skipped(target, content);
                hold_back = false;  // its real frame goes out at once
            } else {
                const double actual = clock.now();
                latest_generated = generated;
                if (show) {
                    bool keep_going;
                    if (compare) {
                        cv::Mat panel = _build_compare_panel(*latest_game_frame, *result.upscaled1, generated.get());
                        _draw_hud(panel, true);
                        keep_going = overlay->blit(panel);
                        _save_screenshot_if_asked(panel);
                    } else {
                        cv::Mat frame = *generated;  // drawn on directly: only the driver holds it
                        _draw_hud(frame, true);
                        keep_going = overlay->blit(frame);
                        _save_screenshot_if_asked(frame);
                    }
                    if (!keep_going) break;
                }
                fps_counter.tick();
                pacer.record_interp_display(target, actual);
                ++_total_interp_frames;
                trace.generated(actual, target, content, presented_at() - actual);
                if (benchmark_done()) break;
            }
        }

        // The real frame: the newest upscale, or the captured frame before the first one.
        if (hold_back) pacer.wait_for_midpoint(acceptable_at + warp_allowance);  // until real_due
        const ImageHandle frame = result.upscaled1 ? result.upscaled1 : entry->bgr;
        const double shown_at = clock.now();
        if (show) {
            bool keep_going;
            if (compare) {
                cv::Mat panel = _build_compare_panel(*entry->bgr, *frame, latest_generated.get());
                _draw_hud(panel, false);
                keep_going = overlay->blit(panel);
                _save_screenshot_if_asked(panel);
            } else {
                cv::Mat copy = frame->clone();
                _draw_hud(copy, false);
                keep_going = overlay->blit(copy);
                _save_screenshot_if_asked(copy);
            }
            if (!keep_going) break;
        }
        real_display_time = presented_at();
        real_shown_at = shown_at;
        fps_counter.tick();
        pacer.register_real_frame(real_display_time);
        ++_total_game_frames;
        if (trace.enabled()) {
            const int64_t content = result.upscaled1 ? result.pair_id : entry->fid;
            const std::optional<CaptureEntry> source = ring->entry_in_slot(size_t(content - 1) % ring->capacity());
            const double captured_at = source && source->fid == content ? source->timestamp : 0.0;
            const double show_seconds = real_display_time - shown_at;
            if (result.upscaled1) trace.real(shown_at, double(content), captured_at, show_seconds);
            else trace.raw(shown_at, double(content), captured_at, show_seconds);
        }
        if (benchmark_done()) break;
    }
}

void QEXv4Pipeline::_stop_capture_thread() {
    _capture_stop->store(true);
    join_within(_capture_thread, *_capture_done, THREAD_STOP_WAIT);
}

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
    if (ai_worker) ai_worker->stop();
    if (overlay) overlay->destroy();
    if (_context_ready) {
        turbo->cleanup();
        _context_ready = false;
    }
    _print_stats();
}

void QEXv4Pipeline::_print_stats() {
    const double elapsed = _t_start > 0.0 ? pipeline_now() - _t_start : 0.0;
    const int64_t displayed = _total_game_frames + _total_interp_frames;
    const std::string rule(60, '=');
    std::vector<std::string> lines{"", rule, "  QEX v4 Turbo -- Session Report", rule};
    lines.push_back(report_line("Acceleration:", accel_label(turbo->available())));
    lines.push_back(report_line("Mode:", _options.simulate_mode ? "SIMULATE" : "REAL"));
    lines.push_back(report_line("Uptime:", strprintf("%.1fs", elapsed)));
    lines.push_back(report_line("Game frames:", std::to_string(_total_game_frames)));
    lines.push_back(report_line("Interp frames:", std::to_string(_total_interp_frames)));
    lines.push_back(report_line("Interp skipped:", std::to_string(_total_interp_skipped)));
    lines.push_back(report_line("Total displayed:", std::to_string(displayed)));
    if (elapsed > 0.0) {
        lines.push_back(report_line("Measured FPS:", strprintf("%.1f", double(displayed) / elapsed)));
        lines.push_back(report_line("Game FPS:", strprintf("%.1f", pacer.estimated_game_fps())));
    }
    lines.push_back(report_line("Hit rate:", strprintf("%.1f%%", pacer.hit_rate())));
    {
        std::lock_guard<std::mutex> lock(_stats_lock);
        if (!_warp_times.empty()) lines.push_back(report_line("Avg warp:", strprintf("%.1fms", _warp_times.mean())));
    }
    if (ai_worker) {
        lines.push_back(report_line("Avg ESPCN:", strprintf("%.1fms", ai_worker->avg_espcn_ms())));
        lines.push_back(report_line("Avg RIFE:", strprintf("%.1fms", ai_worker->avg_rife_ms())));
        lines.push_back(report_line("Avg AI total:", strprintf("%.1fms", ai_worker->avg_total_ms())));
        const int64_t hits = ai_worker->cache_hits();
        const int64_t total = hits + ai_worker->cache_misses();
        const double rate = total > 0 ? double(hits) / double(total) * 100.0 : 0.0;
        lines.push_back(report_line("ESPCN cache:", strprintf("%lld/%lld (%.0f%%)", (long long)hits,
                                                            (long long)total, rate)));
    }
    lines.push_back(rule);
    std::lock_guard<std::mutex> lock(_out_lock);
    for (const auto& line : lines) _out << line << "\n";
    _out.flush();
}

void QEXv4Pipeline::request_screenshot(const std::string& path) {
    std::lock_guard<std::mutex> lock(_screenshot_lock);
    _screenshot_path = path;
}

void QEXv4Pipeline::_save_screenshot_if_asked(const cv::Mat& shown) {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(_screenshot_lock);
        if (_screenshot_path.empty()) return;
        path.swap(_screenshot_path);
    }
    bool saved = false;
    try {
        saved = cv::imwrite(path, shown);
    } catch (const cv::Exception&) {
    }
    _say(saved ? "  [Screenshot] Saved " + path : "  [Screenshot] Could not save " + path);
}

void QEXv4Pipeline::toggle() {
    const bool now_enabled = !enabled.load();
    enabled = now_enabled;
    _say(std::string("  [QEX v4] ") + (now_enabled ? "ON" : "PAUSED"));
}

void QEXv4Pipeline::print_live_stats() {
    const HudFigures f = _hud_figures();
    _say(strprintf("  [QEX v4 %s] %.0ffps (%.0f game) | espcn %.0fms rife %.0fms warp %.0fms | hit %.0f%%",
                accel_tag(f.native_available).c_str(), f.real_fps, f.game_fps, f.espcn_ms, f.rife_ms,
                f.warp_ms, f.hit_rate));
}

double QEXv4Pipeline::_expected_warp_seconds() const {
    std::lock_guard<std::mutex> lock(_stats_lock);
    return (_warp_times.empty() ? _warmup_warp_ms : _warp_times.mean()) / 1000.0;
}

double QEXv4Pipeline::_mean_warp_ms() const {
    std::lock_guard<std::mutex> lock(_stats_lock);
    return _warp_times.mean();
}

HudFigures QEXv4Pipeline::_hud_figures() const {
    HudFigures f;
    f.enabled = enabled;
    f.simulate_mode = _options.simulate_mode;
    f.native_available = turbo->available();
    f.real_fps = fps_counter.fps();
    f.game_fps = pacer.estimated_game_fps();
    f.espcn_ms = ai_worker ? ai_worker->avg_espcn_ms() : 0.0;
    f.rife_ms = ai_worker ? ai_worker->avg_rife_ms() : 0.0;
    f.warp_ms = _mean_warp_ms();
    f.hit_rate = pacer.hit_rate();
    return f;
}

void QEXv4Pipeline::_draw_hud(cv::Mat& frame, bool is_interp) const {
    if (!hud_shown) return;
    draw_hud(frame, _hud_figures(), is_interp);
}

cv::Mat QEXv4Pipeline::_build_compare_panel(const cv::Mat& raw_bgr, const cv::Mat& upscaled_bgr,
                                            const cv::Mat* interp_bgr) const {
    return build_compare_panel(raw_bgr, upscaled_bgr, interp_bgr, _options.simulate_mode);
}

}  // namespace qex
