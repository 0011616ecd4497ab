// SPDX-License-Identifier: GPL-3.0-or-later
// performance_benchmark: times the per-pixel operations on the native library against the
// reference path, and one run of each model, on random inputs at the system's sizes.
//   --quick   a short run (fewer timed calls)
#include <cstdio>
#include <exception>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <opencv2/core.hpp>

#include "core/help_format.hpp"
#include "core/base_dir.hpp"
#include "core/random_inputs.hpp"
#include "core/model_contract.hpp"
#include "core/reference_ops.hpp"
#include "core/session_factory.hpp"
#include "core/timing_stats.hpp"
#include "core/turbo_core.hpp"
#include "platform/console_output.hpp"

namespace {

void print_timing(const char* label, const qex::TimingStats& t) {
    std::printf("    %-10s %8.3f +/- %.3f ms (min %.3f)\n", label, t.mean_ms, t.std_ms, t.min_ms);
}

}  // namespace

int main(int argc, char** argv) {
    qex::make_console_line_buffered();  // every line reaches a pipe or a file as it is written
    CLI::App cli{"Corvanta performance benchmark: native kernels against the reference path, and "
                 "both models",
                 "performance_benchmark"};
    qex::use_help_format(cli);
    bool quick = false;
    cli.add_flag("--quick", quick, "short run: fewer timed calls");
    CLI11_PARSE(cli, argc, argv);

    const int n = quick ? 20 : 200;
    const int warmup = quick ? 3 : 20;
    const int model_runs = quick ? 10 : 50;
    const std::string rule(60, '=');
    std::printf("\n%s\n  CORVANTA performance benchmark%s\n%s\n", rule.c_str(),
                quick ? " (quick)" : "", rule.c_str());
    std::printf("  %d timed calls per operation after %d untimed, %d runs per model\n\n", n, warmup,
                model_runs);
    std::fflush(stdout);

    cv::RNG rng(std::random_device{}());
    qex::TurboCore core;
    core.init_context(qex::UPSCALE_OUT_W, qex::UPSCALE_OUT_H, qex::FLOW_W, qex::FLOW_H);

    const cv::Mat small = qex::random_image(qex::UPSCALE_IN_H, qex::UPSCALE_IN_W, rng);
    const qex::Tensor big = qex::random_uniform_tensor({1, 3, qex::UPSCALE_OUT_H, qex::UPSCALE_OUT_W}, 1.0, rng);
    const cv::Mat lr0 = qex::random_image(qex::FLOW_H, qex::FLOW_W, rng);
    const cv::Mat lr1 = qex::random_image(qex::FLOW_H, qex::FLOW_W, rng);
    const qex::Tensor flow = qex::random_normal_tensor({1, 4, qex::FLOW_H, qex::FLOW_W}, 2.0, rng);
    const qex::Tensor mask = qex::random_uniform_tensor({1, 1, qex::FLOW_H, qex::FLOW_W}, 1.0, rng);
    const cv::Mat a = qex::random_image(qex::UPSCALE_OUT_H, qex::UPSCALE_OUT_W, rng);
    const cv::Mat b = a.clone();
    const cv::Size out_size(qex::UPSCALE_OUT_W, qex::UPSCALE_OUT_H);

    struct Op {
        const char* title;
        std::function<void()> reference;
        std::function<void()> native;
    };
    const std::vector<Op> ops = {
        {"preprocess 480x270", [&] { (void)qex::reference_preprocess(small); },
         [&] { (void)core.preprocess(small); }},
        {"postprocess 960x540", [&] { (void)qex::reference_postprocess(big); },
         [&] { (void)core.postprocess(big); }},
        {"warp 320x192 -> 960x540", [&] { (void)qex::reference_warp(lr0, lr1, flow, mask, out_size); },
         [&] { (void)core.warp(lr0, lr1, flow, mask, out_size); }},
        {"dedup 960x540", [&] { (void)qex::reference_dedup(a, b); },
         [&] { (void)core.is_duplicate(a, b); }},
    };
    double reference_total = 0.0;
    double native_total = 0.0;
    for (const Op& op : ops) {
        std::printf("  --- %s ---\n", op.title);
        const qex::TimingStats ref = qex::time_calls(op.reference, n, warmup);
        print_timing("reference:", ref);
        reference_total += ref.mean_ms;
        if (core.available()) {
            const qex::TimingStats nat = qex::time_calls(op.native, n, warmup);
            print_timing("native:", nat);
            std::printf("    speedup    %8.1fx\n", nat.mean_ms > 0.0 ? ref.mean_ms / nat.mean_ms : 0.0);
            native_total += nat.mean_ms;
        }
        std::fflush(stdout);
    }
    if (core.available()) {
        std::printf("\n  Kernels in all: reference %.3f ms, native %.3f ms, %.1fx\n", reference_total,
                    native_total, native_total > 0.0 ? reference_total / native_total : 0.0);
    } else {
        std::printf("\n  Native library not available: only the reference path was timed\n");
    }
    core.cleanup();

    int status = 0;
    try {
        const qex::SessionSettings settings{qex::SessionOptionsKind::Standard};
        const qex::ProviderList providers = qex::gpu_first_providers();
        qex::InferenceSession espcn =
            qex::load_model(qex::base_path(qex::ESPCN_ONNX), qex::upscaler_contract(), settings, providers);
        qex::InferenceSession rife =
            qex::load_model(qex::base_path(qex::RIFE_FLOW_ONNX), qex::flow_contract(), settings, providers);
        const qex::Tensor espcn_in = qex::random_uniform_tensor({1, 3, qex::UPSCALE_IN_H, qex::UPSCALE_IN_W}, 1.0, rng);
        const qex::Tensor frame = qex::random_uniform_tensor({1, 3, qex::FLOW_H, qex::FLOW_W}, 1.0, rng);
        const qex::Tensor timestep = qex::make_timestep_plane(0.5f);
        const std::string espcn_input = espcn.input_names().at(0);

        std::printf("\n  --- models (%s) ---\n", espcn.providers().front().c_str());
        print_timing("ESPCN:", qex::time_calls([&] { (void)espcn.run({{espcn_input, &espcn_in}}); },
                                          model_runs, 2));
        print_timing("RIFE:", qex::time_calls([&] {
                         (void)rife.run({{"img0", &frame}, {"img1", &frame}, {"timestep", &timestep}});
                     }, model_runs, 2));
    } catch (const qex::ModelContractError& e) {
        std::printf("\n%s\n", qex::model_refused_line(e).c_str());
        status = 1;
    } catch (const std::exception& e) {
        std::printf("\n  [FAIL] models: %s\n", e.what());
        status = 1;
    }
    std::printf("%s\n", rule.c_str());
    return status;
}
