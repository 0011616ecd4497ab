// SPDX-License-Identifier: GPL-3.0-or-later
// qex-ultra: the ultra benchmark's command line. Parses the options (usage errors end the program
// with status 2 before anything is printed on standard output), then runs the benchmark. Any
// failure ends the program with its description on standard error and status 1, without a report;
// a model file that does not fit its contract with a "[FATAL]" line on standard output instead.
#include <exception>
#include <iostream>

#include <CLI/CLI.hpp>

#include "core/help_format.hpp"
#include "core/base_dir.hpp"
#include "core/model_contract.hpp"
#include "platform/console_output.hpp"
#include "ultra/ultra_benchmark.hpp"

namespace {

constexpr int USAGE_ERROR = 2;

}  // namespace

int main(int argc, char** argv) {
    qex::make_console_line_buffered();  // every line reaches a pipe or a file as it is written
    qex::UltraOptions options;
    CLI::App app{"QEX v5 Ultra \u2014 Vulkan Compute Acceleration"};
    qex::use_help_format(app);
    app.failure_message(CLI::FailureMessage::help);
    app.add_flag("--simulate", options.simulate, "Simulate mode (game at 1080p, downscale)");
    app.add_flag("--real", options.real, "Real mode (game at 540p on iGPU)");
    app.add_flag("--benchmark", options.benchmark, "Benchmark mode (500 frames)");
    app.add_option("--multi", options.multi, "Frame multiplier (2x, 3x, 4x)")
        ->check(CLI::IsMember({2, 3, 4}))
        ->capture_default_str();
    app.add_flag("--no-adaptive", options.no_adaptive, "Disable adaptive timestep");
    app.add_flag("--no-scene-detect", options.no_scene_detect, "Disable scene change detection");
    std::string flow = qex::flow_backend_name(options.flow);
    app.add_option("--flow", flow,
                   "Flow backend: the flow network (model), OpenCV DIS optical flow (dis) or DIS refined by a "
                   "network (hybrid)")
        ->check(CLI::IsMember(qex::flow_backend_names()))
        ->capture_default_str();
    app.add_option("--frames", options.frames, "Number of frames to run (default: 100, 500 with --benchmark)")
        ->check(CLI::Range(1, 1000000));

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return USAGE_ERROR;
    }

    options.flow = *qex::parse_flow_backend(flow);
    try {
        qex::run_ultra(options, options.frame_count(), std::cout);
    } catch (const qex::ModelContractError& e) {
        std::cout << qex::model_refused_line(e) << std::endl;
        return 1;
    } catch (const qex::BaseDirectoryUnknown& e) {
        std::cout << "[FATAL] Models not found: " << e.what() << std::endl;
        return 1;
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "  [ERROR] " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
