// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/image_commands.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/area_reduction.hpp"
#include "core/base_dir.hpp"
#include "core/model_contract.hpp"
#include "core/png_file.hpp"
#include "core/session_factory.hpp"
#include "core/turbo_core.hpp"
#include "core/upscaler.hpp"
#include "pipeline/frame_generation.hpp"

namespace qex {

namespace {

// A failure that ends the command with status 1 and its one line.
struct CommandError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A directory is refused here too, since it is not a regular file. The error_code overload keeps a
// failed lookup from throwing, so that also ends in the "no such file" line.
cv::Mat read_frame(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) throw CommandError("cannot read " + path + ": no such file");
    try {
        return read_png(path);
    } catch (const PngError& e) {
        throw CommandError(e.what());
    }
}

void write_frame(const std::string& path, const cv::Mat& image) {
    try {
        write_png(path, image);
    } catch (const PngError& e) {
        throw CommandError(e.what());
    }
}

// The upscaler and the flow model share these settings, because both are loaded through load.
SessionSettings command_sessions() { return SessionSettings{SessionOptionsKind::Worker, 0, false}; }

// A session over the model file at `path`, checked against its contract as the worker checks
// it: a file that does not fit throws ModelContractError.
std::shared_ptr<InferenceSession> load(const std::string& path, const ModelContract& contract) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw CommandError(contract.model + " not found: " + path);
    try {
        return std::make_shared<InferenceSession>(load_model(path, contract, command_sessions(), cpu_only_providers()));
    } catch (const ModelContractError&) {
        // This handler must stay first: it lets a contract failure through unchanged, so that
        // guarded can print model_refused_line for it. The general handler below would turn it
        // into a CommandError and lose that line.
        throw;
    } catch (const ModelFileError& e) {
        throw CommandError(contract.model + " " + e.what());
    } catch (const std::exception& e) {
        throw CommandError("cannot load " + contract.model + " " + path + ": " + e.what());
    }
}

// The worker's upscale of one captured frame: at its own size on the game path, the fixed
// path's 480 x 270 -> 960 x 540 otherwise.
class FrameUpscaler {
public:
    // Picks the file once and passes it on, so the contract, the session and the Upscaler are all
    // given the same path.
    FrameUpscaler(const ImageCommandOptions& options, FrameCore& core)
        : FrameUpscaler(upscaler_file(options), options, core) {}

    cv::Mat operator()(const cv::Mat& captured) {
        if (_game) return _upscaler.enlarge(captured, _core);
        cv::Mat frame = captured;
        // Only simulate mode reduces the input; without it the captured frame goes to the upscaler
        // at its own size. The caller's image is untouched, as frame merely shares its pixels
        // until this result replaces it.
        if (_simulate) frame = reduce_area(captured, cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H));
        return _upscaler.upscale(frame, _core);
    }

private:
    // An explicit path wins over everything, even over Lite. Lite counts only on the game path; on
    // the fixed path, or with Auto or Full, the preferred file for that path is taken.
    static std::string upscaler_file(const ImageCommandOptions& options) {
        if (!options.espcn_path.empty()) return options.espcn_path;
        const bool game = options.frame_path == FramePath::Game;
        if (game && options.upscaler == UpscalerChoice::Lite) return base_path(ESPCN_LITE_ANYSIZE_ONNX);
        return preferred_upscaler_path(game);
    }

    FrameUpscaler(const std::string& path, const ImageCommandOptions& options, FrameCore& core)
        : _game(options.frame_path == FramePath::Game),
          _simulate(options.simulate_mode),
          _core(core),
          _upscaler(load(path, upscaler_contract_for(path)), path) {}

    bool _game;
    bool _simulate;
    // Held by reference, so the core must outlive this object; both commands declare the core
    // first for that reason.
    FrameCore& _core;
    Upscaler _upscaler;
};

std::string size_text(const cv::Mat& m) { return std::to_string(m.cols) + " x " + std::to_string(m.rows); }

// Runs a command's body and turns its outcome into the exit status: 0 only when the body reaches
// its end, 1 after any std::exception, with one line on err. A contract failure prints its own
// line without the "qex: " prefix.
template <class Body>
int guarded(std::ostream& err, Body body) {
    try {
        body();
        return 0;
    } catch (const CommandError& e) {
        err << "qex: " << e.what() << std::endl;
    } catch (const ModelContractError& e) {
        err << model_refused_line(e) << std::endl;  // the line the real-time pipeline prints
    } catch (const std::exception& e) {
        err << "qex: " << e.what() << std::endl;
    }
    return 1;
}

}  // namespace

int run_upscale_command(const std::string& in_path, const std::string& out_path, const ImageCommandOptions& options,
                        std::ostream& out, std::ostream& err) {
    return guarded(err, [&] {
        const cv::Mat frame = read_frame(in_path);
        TurboCore core(std::nullopt, out);
        FrameUpscaler upscale(options, core);
        const cv::Mat upscaled = upscale(frame);
        // Written before the summary is printed, so a failed write leaves no line claiming an
        // output.
        write_frame(out_path, upscaled);
        out << "  [Upscale] " << in_path << " (" << size_text(frame) << ") -> " << out_path << " ("
            << size_text(upscaled) << ")" << std::endl;
    });
}

int run_interpolate_command(const std::string& frame0_path, const std::string& frame1_path,
                            const std::string& out_path, const ImageCommandOptions& options,
                            std::ostream& out, std::ostream& err) {
    return guarded(err, [&] {
        const cv::Mat frame0 = read_frame(frame0_path);
        const cv::Mat frame1 = read_frame(frame1_path);
        // Both this check and the one on the timestep come before any model is loaded, so bad
        // arguments fail quickly.
        if (frame0.size() != frame1.size())
            throw CommandError("the frames differ in size: " + frame0_path + " is " + size_text(frame0) + ", " +
                               frame1_path + " is " + size_text(frame1));
        // Written as a negated range test so that NaN is refused as well: every comparison with
        // NaN is false. Both ends, 0 and 1, are accepted.
        if (!(options.timestep >= 0.0f && options.timestep <= 1.0f))
            throw CommandError("the timestep must lie in [0, 1]");
        TurboCore core(std::nullopt, out);
        core.init_context(UPSCALE_OUT_W, UPSCALE_OUT_H, FLOW_W, FLOW_H);
        const bool game = options.frame_path == FramePath::Game;
        // At the game's size the frames are shown as they are: nothing is upscaled.
        std::optional<FrameUpscaler> upscale;
        // Built only on the fixed path, so a run on the game path needs no upscaler file and
        // ignores espcn_path.
        if (!game) upscale.emplace(options, core);
        std::shared_ptr<InferenceSession> rife;  // the flow backend's model: none for DIS
        // A null file name means the backend has no model, and rife stays null for
        // make_flow_estimator.
        if (const char* file = flow_backend_model_file(options.flow)) {
            // The caller's rife_path applies to FlowBackend::Model alone; another backend with a
            // model takes its own file from the base directory even when rife_path is set.
            const bool own = options.flow == FlowBackend::Model && !options.rife_path.empty();
            rife = load(own ? options.rife_path : base_path(file), flow_backend_contract(options.flow));
        }
        // The finest DIS level and patch spacing the real-time pipeline chooses for frames of this size.
        FlowOptions flow_options;
        // Both settings follow the size of the input frames, not the size after upscaling: for
        // 1920 x 1080 inputs they are asked for 1920 x 1080 on either path.
        flow_options.dis_finest_scale = dis_finest_scale_on(options.frame_path, frame0.size(), options.flow);
        flow_options.dis_patch_stride = dis_patch_stride_on(options.frame_path, frame0.size(), options.flow);
        const std::unique_ptr<FlowEstimator> flow = make_flow_estimator(options.flow, rife, flow_options);

        AIResult result;
        // On the game path this shares the pixels of frame0 without copying them. The optional is
        // dereferenced only on the fixed path, where it was filled above.
        result.upscaled0 = std::make_shared<const cv::Mat>(game ? frame0 : (*upscale)(frame0));
        result.upscaled1 = std::make_shared<const cv::Mat>(game ? frame1 : (*upscale)(frame1));
        // The game path derives the flow size from the input frames; the fixed path uses its
        // constant size whatever the inputs were.
        const cv::Size flow_size = game ? flow_size_for(frame0.size(), options.flow) : cv::Size(FLOW_W, FLOW_H);
        FlowInput in0 = flow_input_of(*result.upscaled0, core, *flow, flow_size);
        FlowInput in1 = flow_input_of(*result.upscaled1, core, *flow, flow_size);
        // The estimate has to run before the images are moved out of in0 and in1 below, since it
        // reads the frames through them.
        FlowEstimate e = flow->estimate(in0.frame(), in1.frame(), options.timestep);
        result.lr0 = std::make_shared<const cv::Mat>(std::move(in0.image));
        result.lr1 = std::make_shared<const cv::Mat>(std::move(in1.image));
        result.flow = std::make_shared<const Tensor>(std::move(e.flow));
        result.mask = std::make_shared<const Tensor>(std::move(e.mask));
        const cv::Mat generated = generate_frame(core, result, true);
        // Comes after generate_frame, the last step that uses the core.
        core.cleanup();
        write_frame(out_path, generated);
        out << "  [Interpolate] " << frame0_path << " + " << frame1_path << " at t = " << options.timestep << " ("
            << flow_backend_name(options.flow) << ": " << flow->description() << ") -> " << out_path << " ("
            << size_text(generated) << ")" << std::endl;
    });
}

}  // namespace qex
