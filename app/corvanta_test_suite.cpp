// SPDX-License-Identifier: GPL-3.0-or-later
// corvanta_test_suite: checks this installation. Tier "turbo": the native library's kernels
// against the reference operations, and both models against their input/output contract.
// Ends with a PASS/FAIL summary; the exit status is 0 only when every check passed.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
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
#include "core/turbo_core.hpp"
#include "platform/console_output.hpp"

namespace {

// Runs two groups of checks and turns them into one tally and exit status. A check is usually a
// lambda returning an Outcome, which Suite::run calls and hands to Suite::check to be counted and
// printed. main passes the same Suite and random generator through native_checks and then
// model_checks. The native checks compare results with the reference operations within set limits,
// while the model checks look at output shapes and, for the flow model, at finite values.
struct Outcome {
    bool pass;
    std::string detail;
};

class Suite {
public:
    // The flush after each line keeps the results so far visible even if a later check brings the
    // process down inside native code.
    void check(const char* name, Outcome outcome) {
        (outcome.pass ? _passed : _failed)++;
        std::printf("  [%s] %s: %s\n", outcome.pass ? "PASS" : "FAIL", name, outcome.detail.c_str());
        std::fflush(stdout);
    }
    // Runs `body`; an error counts as a failure with its message.
    template <class F>
    void run(const char* name, F body) {
        // The body runs while check's argument is being built, so a throw comes before anything is
        // counted and the handler then records exactly one failure. The next check still runs.
        try {
            check(name, body());
        } catch (const qex::ModelContractError& e) {
            std::printf("%s\n", qex::model_refused_line(e).c_str());
            check(name, {false, e.what()});
        } catch (const std::exception& e) {
            check(name, {false, e.what()});
        }
    }
    int passed() const { return _passed; }
    int failed() const { return _failed; }

private:
    int _passed = 0;
    int _failed = 0;
};

using qex::shape_text;



// Without the library this records a single failure and returns, so the four comparisons are
// neither run nor counted.
void native_checks(Suite& suite, cv::RNG& rng) {
    qex::TurboCore core;
    if (!core.available()) {
        suite.check("native library", {false, "not available at " + core.dll_path()});
        return;
    }
    suite.check("native library", {true, "version " + core.version()});
    // One context serves all the comparisons below, so it is made before the first of them, with
    // the sizes they use, and released after the last.
    core.init_context(qex::UPSCALE_OUT_W, qex::UPSCALE_OUT_H, qex::FLOW_W, qex::FLOW_H);

    suite.run("native preprocess", [&] {
        const cv::Mat image = qex::random_image(qex::UPSCALE_IN_H, qex::UPSCALE_IN_W, rng);
        const qex::Tensor ref = qex::reference_preprocess(image);
        const qex::Tensor nat = core.preprocess(image);
        // The shapes must agree before the loop, which indexes both tensors by the reference's
        // size and could otherwise read past the end of the native one.
        if (ref.shape() != nat.shape()) return Outcome{false, "shape " + shape_text(nat.shape())};
        double max_err = 0.0;
        for (size_t i = 0; i < ref.size(); ++i) max_err = std::max(max_err, double(std::fabs(ref[i] - nat[i])));
        char text[64];
        std::snprintf(text, sizeof text, "max error %.6f", max_err);
        // The limit is strict and applies to the worst element: one value off by 0.006 fails the
        // check however close the rest are.
        return Outcome{max_err < 0.005, text};
    });
    suite.run("native postprocess", [&] {
        const qex::Tensor tensor =
            qex::random_uniform_tensor({1, 3, qex::UPSCALE_OUT_H, qex::UPSCALE_OUT_W}, 1.0, rng);
        const cv::Mat ref = qex::reference_postprocess(tensor);
        const cv::Mat nat = core.postprocess(tensor);
        // absdiff throws on matrices that do not match, so a mismatch is reported here as a plain
        // result first.
        if (ref.size() != nat.size() || ref.type() != nat.type()) return Outcome{false, "size differs"};
        cv::Mat diff;
        // reshape(1) lays the channels side by side as one, because minMaxLoc with a mask-free
        // call like this needs single-channel input. The maximum then covers every channel.
        cv::absdiff(ref.reshape(1), nat.reshape(1), diff);
        double max_err = 0.0;
        cv::minMaxLoc(diff, nullptr, &max_err);
        // A largest difference of 1 passes, which leaves room for rounding; 2 fails.
        return Outcome{max_err <= 1.0, "max error " + std::to_string(int(max_err))};
    });
    suite.run("native warp", [&] {
        const cv::Mat lr0 = qex::random_image(qex::FLOW_H, qex::FLOW_W, rng);
        const cv::Mat lr1 = qex::random_image(qex::FLOW_H, qex::FLOW_W, rng);
        const qex::Tensor flow = qex::random_normal_tensor({1, 4, qex::FLOW_H, qex::FLOW_W}, 2.0, rng);
        const qex::Tensor mask = qex::random_uniform_tensor({1, 1, qex::FLOW_H, qex::FLOW_W}, 1.0, rng);
        const cv::Size size(qex::UPSCALE_OUT_W, qex::UPSCALE_OUT_H);
        const cv::Mat ref = qex::reference_warp(lr0, lr1, flow, mask, size);
        const cv::Mat nat = core.warp(lr0, lr1, flow, mask, size);
        // Only the size is compared here. Differing types make absdiff throw, which run records as
        // a failure.
        if (ref.size() != nat.size()) return Outcome{false, "size differs"};
        cv::Mat diff;
        cv::absdiff(ref.reshape(1), nat.reshape(1), diff);
        double max_err = 0.0;
        cv::minMaxLoc(diff, nullptr, &max_err);
        // Element 0 is the mean over all colour channels, since diff has a single channel after
        // the reshape.
        const double mean_err = cv::mean(diff)[0];
        char text[80];
        std::snprintf(text, sizeof text, "max error %d, mean error %.2f", int(max_err), mean_err);
        // Both limits must hold: the mean bounds the overall drift and the maximum bounds any
        // single value. A mean of 1.2 with a maximum of 30 fails, and so does a mean of 5 with a
        // maximum of 12.
        return Outcome{mean_err < 5.0 && max_err < 30.0, text};
    });
    suite.run("native dedup", [&] {
        const cv::Mat a = qex::random_image(qex::UPSCALE_OUT_H, qex::UPSCALE_OUT_W, rng);
        // clone gives equal pixels in a separate buffer, so the two images cannot be matched by
        // their data address alone.
        const cv::Mat b = a.clone();
        const cv::Mat c = qex::random_image(qex::UPSCALE_OUT_H, qex::UPSCALE_OUT_W, rng);
        const bool same_nat = core.is_duplicate(a, b);
        const bool same_ref = qex::reference_dedup(a, b);
        const bool diff_nat = core.is_duplicate(a, c);
        const bool diff_ref = qex::reference_dedup(a, c);
        auto word = [](bool v) { return v ? "True" : "False"; };
        const std::string text = std::string("identical native=") + word(same_nat) +
                                 " reference=" + word(same_ref) + ", different native=" +
                                 word(diff_nat) + " reference=" + word(diff_ref);
        // Both pairs are needed: an implementation that answers "duplicate" to everything passes
        // the first and fails the second.
        return Outcome{same_nat && same_ref && !diff_nat && !diff_ref, text};
    });
    core.cleanup();
}

// Each model is loaded inside its own run, so one that is missing or refused counts as one failure
// and the other is still checked.
void model_checks(Suite& suite, cv::RNG& rng) {
    const qex::SessionSettings settings{qex::SessionOptionsKind::Standard};
    const qex::ProviderList providers = qex::gpu_first_providers();

    suite.run("upscaler model", [&] {
        qex::InferenceSession espcn =
            qex::load_model(qex::base_path(qex::ESPCN_ONNX), qex::upscaler_contract(), settings, providers);
        const qex::Tensor in = qex::random_uniform_tensor({1, 3, qex::UPSCALE_IN_H, qex::UPSCALE_IN_W}, 1.0, rng);
        const auto out = espcn.run({{espcn.input_names()[0], &in}});
        const std::vector<int64_t> want{1, 3, qex::UPSCALE_OUT_H, qex::UPSCALE_OUT_W};
        const std::string text = "input '" + espcn.input_names()[0] + "' " + shape_text(in.shape()) +
                                 " -> " + (out.empty() ? "nothing" : shape_text(out[0].shape()));
        // The empty test comes first because out[0] is valid only when there is an output.
        return Outcome{!out.empty() && out[0].shape() == want, text};
    });
    suite.run("flow model", [&] {
        qex::InferenceSession rife =
            qex::load_model(qex::base_path(qex::RIFE_FLOW_ONNX), qex::flow_contract(), settings, providers);
        const qex::Tensor frame = qex::random_uniform_tensor({1, 3, qex::FLOW_H, qex::FLOW_W}, 1.0, rng);
        const qex::Tensor t = qex::make_timestep_plane(0.5f);
        // The same frame goes in twice, which is enough here: the result is judged by shape and
        // finiteness, not by the motion it describes.
        const auto out = rife.run({{"img0", &frame}, {"img1", &frame}, {"timestep", &t}});
        // The count is settled first because the lines below read out[0] and out[1].
        if (out.size() != 2) return Outcome{false, std::to_string(out.size()) + " outputs, expected 2"};
        const bool shapes = out[0].shape() == std::vector<int64_t>{1, 4, qex::FLOW_H, qex::FLOW_W} &&
                            out[1].shape() == std::vector<int64_t>{1, 1, qex::FLOW_H, qex::FLOW_W};
        // A single NaN or infinity in either output fails the check. all_of is also true for an
        // empty tensor, but the shape comparison rejects that case.
        const bool finite = std::all_of(out[0].data(), out[0].data() + out[0].size(),
                                        [](float v) { return std::isfinite(v); }) &&
                            std::all_of(out[1].data(), out[1].data() + out[1].size(),
                                        [](float v) { return std::isfinite(v); });
        return Outcome{shapes && finite, "flow " + shape_text(out[0].shape()) + ", mask " +
                                             shape_text(out[1].shape()) +
                                             (finite ? "" : ", non-finite values")};
    });
}

}  // namespace

int main(int argc, char** argv) {
    qex::make_console_line_buffered();  // every line reaches a pipe or a file as it is written
    CLI::App cli{"Corvanta test suite: checks the native library and the models of this "
                 "installation",
                 "corvanta_test_suite"};
    qex::use_help_format(cli);
    std::string tier = "turbo";
    cli.add_option("--tier", tier, "which checks to run")->check(CLI::IsMember({"turbo"}));
    // On a parse error or a help request this macro returns from main, so no check runs.
    CLI11_PARSE(cli, argc, argv);

    const std::string rule(60, '=');
    std::printf("\n%s\n  CORVANTA test suite (tier %s)\n%s\n", rule.c_str(), tier.c_str(), rule.c_str());
    std::fflush(stdout);

    // The seed differs from run to run, and so do the inputs. The generator is passed by
    // reference, so model_checks continues the sequence where native_checks left it.
    cv::RNG rng(std::random_device{}());
    Suite suite;
    native_checks(suite, rng);
    model_checks(suite, rng);

    const bool pass = suite.failed() == 0;
    std::printf("%s\n  %d passed, %d failed: %s\n%s\n", std::string(60, '-').c_str(), suite.passed(),
                suite.failed(), pass ? "PASS" : "FAIL", rule.c_str());
    return pass ? 0 : 1;
}
