// SPDX-License-Identifier: GPL-3.0-or-later
#include "ultra/ultra_benchmark.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>
#include <random>

#include <opencv2/imgproc.hpp>

#include "core/base_dir.hpp"
#include "core/flow_network.hpp"
#include "core/text_format.hpp"
#include "core/upscaler.hpp"
#include "core/model_contract.hpp"
#include "platform/console_interrupt.hpp"

namespace qex {

namespace {

using Clock = std::chrono::steady_clock;

// Times a chain of image steps on random frames and prints the averages. run_ultra builds the
// backend, models and optional features, lends them to an UltraBenchmark and formats the result
// that run returns. In run, a frame passes through scene test, shrinking, preprocessing,
// upscaling, flow and warp, and the timed steps push their milliseconds to separate lists. A cut
// skips the adaptive, warp and interpolation steps. The previous upscaled picture and the
// detector's histogram carry over between frames, so order matters.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string rule(char c) {
    return std::string(60, c);
}

std::string labelled(const char* label, const std::string& value) {
    return strprintf("    %-18s%s\n", label, value.c_str());
}

// A step that never ran has an empty list and prints as 0.00 ms.
std::string timing_line(const char* label, const std::vector<double>& values) {
    return labelled(label, strprintf("%6.2f ms", average_ms(values)));
}

cv::Mat shrink(const cv::Mat& image, int w, int h) {
    cv::Mat small;
    cv::resize(image, small, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    return small;
}

}  // namespace

double average_ms(const std::vector<double>& values) {
    if (values.empty()) return 0.0;
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

std::string format_benchmark_report(const BenchmarkResult& r) {
    const double total = average_ms(r.total_ms);
    std::string text;
    text += "\n";
    text += "    " + rule('=') + "\n";
    text += strprintf("    QEX v5 ULTRA BENCHMARK RESULTS (%d frames)\n", r.n_frames);
    text += "    " + rule('=') + "\n";
    text += labelled("Backend:", r.device_name);
    text += labelled("Native Vulkan:", r.has_native_vulkan ? "True" : "False");
    text += "\n";
    text += timing_line("Preprocess:", r.preprocess_ms);
    text += timing_line("ESPCN upscale:", r.espcn_ms);
    text += timing_line("RIFE flow:", r.rife_ms);
    text += timing_line("Warp + blend:", r.warp_ms);
    text += timing_line("Scene detect:", r.scene_detect_ms);
    text += timing_line("Adaptive TS:", r.adaptive_ms);
    text += "    " + rule('-') + "\n";
    text += timing_line("Total/frame:", r.total_ms);
    // The floor of 0.1 ms prevents division by zero when no frame was finished; the line then
    // reads 10000.0 fps. An average of 20 ms gives 50.0 fps.
    text += labelled("Output FPS:", strprintf("%6.1f fps", 1000.0 / std::max(total, 0.1)));
    text += labelled("Scene changes:", strprintf("%d/%d", r.scene_changes, r.n_frames));
    text += "\n";
    text += labelled("Multi-frame:", strprintf("%dx", r.multiplier));
    text += "    " + rule('=') + "\n";
    text += "    \n";
    return text;
}

UltraBenchmark::UltraBenchmark(VulkanCore& backend, InferenceSession& espcn, InferenceSession& rife,
                               SceneChangeDetector* detector, MultiFrameInterpolator* interpolator,
                               AdaptiveTimestep* adaptive)
    : _backend(backend), _espcn(espcn),
      _own_flow(std::make_unique<NetworkFlow>(std::shared_ptr<InferenceSession>(&rife, [](InferenceSession*) {}))),
      _flow(*_own_flow), _detector(detector), _interpolator(interpolator), _adaptive(adaptive) {}

UltraBenchmark::UltraBenchmark(VulkanCore& backend, InferenceSession& espcn, FlowEstimator& flow,
                               SceneChangeDetector* detector, MultiFrameInterpolator* interpolator,
                               AdaptiveTimestep* adaptive)
    : _backend(backend), _espcn(espcn), _flow(flow), _detector(detector), _interpolator(interpolator),
      _adaptive(adaptive) {}

BenchmarkResult UltraBenchmark::run(int n_frames, std::ostream& out, const std::function<bool()>& stop_requested) {
    // The upscaler in whichever form its file has (plain picture or phase planes).
    Upscaler upscaler(std::shared_ptr<InferenceSession>(&_espcn, [](InferenceSession*) {}));
    constexpr float MIDPOINT = 0.5f;
    const cv::Size output_size(UPSCALE_OUT_W, UPSCALE_OUT_H);

    BenchmarkResult r;
    r.n_frames = n_frames;
    r.device_name = _backend.device_name();
    r.has_native_vulkan = _backend.has_native_vulkan();
    // Without an interpolator there is still the one midpoint frame between two inputs, hence 2.
    r.multiplier = _interpolator ? _interpolator->multiplier() : 2;

    out << "\n  Running benchmark (" << n_frames << " frames)...\n" << std::flush;

    // Synthetic frames differ from run to run.
    std::random_device seed_source;
    // Joins two 32-bit draws into one 64-bit seed. The cast must come before the shift, because
    // shifting a 32-bit value by 32 is undefined.
    cv::RNG rng((static_cast<uint64_t>(seed_source()) << 32) | seed_source());

    cv::Mat previous_upscaled;
    auto stopping = [&] { return stop_requested && stop_requested(); };
    int done = 0;
    // done follows i in the increment expression, so it counts a frame only once its body has
    // completed. If frame 7 throws and the loop breaks, done stays 7, for frames 0 to 6.
    for (int i = 0; i < n_frames && !stopping(); ++i, done = i) try {
        cv::Mat frame(UPSCALE_OUT_H, UPSCALE_OUT_W, CV_8UC3);
        // Frame 0 is excluded although 0 % 50 is 0; a run of 100 frames widens frame 50 alone.
        if (i > 0 && i % ULTRA_CUT_INTERVAL == 0)
            rng.fill(frame, cv::RNG::UNIFORM, 0, 255);  // samples in [0, 254]
        else
            rng.fill(frame, cv::RNG::UNIFORM, 30, 225);  // samples in [30, 224]

        // Started after the random fill, so generating the picture is not part of the frame's
        // total.
        const Clock::time_point frame_start = Clock::now();
        Clock::time_point t;

        bool cut = false;
        if (_detector) {
            t = Clock::now();
            cut = _detector->is_scene_change(frame);
            r.scene_detect_ms.push_back(ms_since(t));
            if (cut) ++r.scene_changes;
        }

        // Shrinking happens before the clock is restarted: it counts in total_ms but not in
        // preprocess_ms.
        const cv::Mat small = shrink(frame, UPSCALE_IN_W, UPSCALE_IN_H);
        t = Clock::now();
        const RgbTensor input = _backend.preprocess(small);
        r.preprocess_ms.push_back(ms_since(t));

        t = Clock::now();
        const Tensor upscaled_out = upscaler.run(input);
        r.espcn_ms.push_back(ms_since(t));

        // Converting the upscaled output, shrinking it to flow size and preprocessing it again are
        // in no step list, so the step averages add up to less than the total.
        const cv::Mat upscaled = upscaler.to_image(upscaled_out, _backend);
        const cv::Mat lr = shrink(upscaled, FLOW_W, FLOW_H);
        const RgbTensor lr_tensor = _backend.preprocess(lr);

        t = Clock::now();
        // The same picture serves as both frames; the step measures the cost of one midpoint
        // estimate.
        const FlowEstimate estimate = _flow.estimate({lr, lr_tensor}, {lr, lr_tensor}, MIDPOINT);
        r.rife_ms.push_back(ms_since(t));
        const FlowField& flow = estimate.flow;
        const BlendMask& mask = estimate.mask;

        if (_adaptive && !cut) {
            t = Clock::now();
            // The timestep is discarded, as only the time taken to compute it is recorded. The
            // flow above was already estimated at the midpoint.
            _adaptive->compute_timestep(flow);
            r.adaptive_ms.push_back(ms_since(t));
        }

        if (!cut) {
            t = Clock::now();
            _backend.warp(lr, lr, flow, mask, output_size);
            r.warp_ms.push_back(ms_since(t));
        }

        // Needs a picture from an earlier frame, so frame 0 is skipped, and a cut is skipped
        // because the two pictures belong to different scenes. This work appears only in total_ms.
        if (_interpolator && !cut && !previous_upscaled.empty()) {
            const cv::Mat previous_lr = shrink(previous_upscaled, FLOW_W, FLOW_H);
            const RgbTensor previous_tensor = _backend.preprocess(previous_lr);
            // One warp per intermediate timestep: a multiplier of 4 adds three warps to the frame.
            for (const auto& [step_flow, step_mask] :
                 _interpolator->interpolate({previous_lr, previous_tensor}, {lr, lr_tensor}))
                _backend.warp(previous_lr, lr, step_flow, step_mask, output_size);
        }

        // Updated on a cut as well, so the following frame is paired with one from the same scene.
        previous_upscaled = upscaled;
        r.total_ms.push_back(ms_since(frame_start));
    } catch (const std::exception&) {
        // An exception counts as a cancelled run only while a stop is requested; otherwise it goes
        // to the caller.
        if (!stopping()) throw;
        break;  // a model run cancelled by the stop: this frame is not counted
    }
    if (done < n_frames) {
        out << "  [Ultra] Interrupted after " << done << " of " << n_frames << " frames\n";
        // The report then shows the completed frames as its frame count.
        r.n_frames = done;
    }
    return r;
}

// Objects are declared in order of dependence, so destruction in reverse order removes the
// benchmark and the features before the estimator, sessions and backend they borrow.
void run_ultra(const UltraOptions& options, int n_frames, std::ostream& out) {
    // Ctrl+C (and SIGTERM, SIGHUP) ends the benchmark with the report of the frames done.
    const ConsoleInterruptScope interrupt;
    out << "\n"
        << "    " << rule('=') << "\n"
        << "      QEX v" << ULTRA_VERSION << " -- ULTRA\n"
        << "      Vulkan Compute + Experimental Features\n"
        << "    " << rule('=') << "\n"
        << "    \n";

    VulkanCore backend(VULKAN_LOADER_FILE, std::nullopt, out);

    const char* adaptive_on = options.no_adaptive ? "False" : "True";
    const char* scene_on = options.no_scene_detect ? "False" : "True";
    out << "  Backend: " << backend.device_name() << "\n"
        << "  Native Vulkan shaders: " << (backend.has_native_vulkan() ? "True" : "False") << "\n"
        << "  Frame multiplier: " << options.multi << "x\n"
        << "  Adaptive timestep: " << adaptive_on << "\n"
        << "  Scene detection: " << scene_on << "\n"
        << "  Flow backend: " << flow_backend_name(options.flow) << "\n";

    const SessionSettings settings{SessionOptionsKind::Standard};
    const ProviderList providers = gpu_first_providers();
    const std::string espcn_file = preferred_upscaler_path();
    InferenceSession espcn = load_model(espcn_file, upscaler_contract_for(espcn_file), settings, providers);
    // A flow model file is loaded only for the backends that run one.
    std::shared_ptr<InferenceSession> rife;
    // A null file name means the backend runs no model; rife then stays null and is passed on as
    // such.
    if (const char* file = flow_backend_model_file(options.flow))
        rife = std::make_shared<InferenceSession>(
            load_model(base_path(file), flow_backend_contract(options.flow), settings, providers));
    const std::unique_ptr<FlowEstimator> flow = make_flow_estimator(options.flow, rife);

    std::unique_ptr<SceneChangeDetector> detector;
    if (!options.no_scene_detect) detector = std::make_unique<SceneChangeDetector>();
    std::unique_ptr<MultiFrameInterpolator> interpolator;
    // A multiplier of 2 needs no interpolator, since run already estimates and warps the midpoint.
    if (options.multi > 2) interpolator = std::make_unique<MultiFrameInterpolator>(*flow, options.multi);
    std::unique_ptr<AdaptiveTimestep> adaptive;
    if (!options.no_adaptive) adaptive = std::make_unique<AdaptiveTimestep>();

    // Comes before the benchmark because run expects a backend whose context is ready for warping.
    backend.init_context(UPSCALE_OUT_W, UPSCALE_OUT_H, FLOW_W, FLOW_H);

    if (!options.benchmark) {
        out << "\n"
            << "  [INFO] Standalone V5 pipeline runs in benchmark mode.\n"
            << "         For the windowed mode, start the launcher (corvanta).\n";
    }

    // A disabled feature is passed as nullptr, which makes run skip its step.
    UltraBenchmark benchmark(backend, espcn, *flow, detector.get(), interpolator.get(), adaptive.get());
    BenchmarkResult result;
    {
        // A model run in progress (a slow model) is cancelled at once.
        const InterruptWatcher watcher([&] {
            // Stops the running model so that its step can fail early; run then sees the interrupt
            // flag and returns the frames done. The enclosing block ends the watcher before the
            // report is printed.
            espcn.terminate();
            if (rife) rife->terminate();
        });
        result = benchmark.run(n_frames, out, [&] { return interrupt.interrupted(); });
    }
    out << format_benchmark_report(result) << std::flush;

    backend.cleanup();
}

}  // namespace qex
