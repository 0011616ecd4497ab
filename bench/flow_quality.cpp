// SPDX-License-Identifier: GPL-3.0-or-later
// qex_flow_quality: how good the generated frame is with each flow backend, the way the program
// makes it, on frame triplets (k, k + 1, k + 2) of recorded or rendered game sessions: frames k
// and k + 2 are a game pair, k + 1 the true frame between them. Each frame goes the worker's way
// (upscaled through the processing core, reduced to 320 x 192 for the flow), the generated frame
// is warped at the display size from the two upscaled frames (and, for comparison, at the flow
// size then enlarged), and compared with the true frame at 960 x 540. Baselines: repeating frame
// k and blending the two upscaled frames. "static" counts only pixels whose whole neighbourhood
// is identical in frames k and k + 2 (HUDs, panels, still backgrounds). Prints figures, asserts
// nothing.
//
//   qex_flow_quality [--gui N] [--max-per-dir N] DIR...
//     DIR: a directory of tNNN_0.png, tNNN_1.png, tNNN_2.png (960 x 540); its parent's name is
//     the source named in the table. --gui N adds N rendered strategy-game-like triplets (static
//     panels and text over a slowly scrolling map, a moving unit).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "bench/recorded_triplets.hpp"
#include "core/base_dir.hpp"
#include "core/flow_dis.hpp"
#include "core/flow_hybrid.hpp"
#include "core/model_contract.hpp"
#include "core/png_file.hpp"
#include "core/flow_network.hpp"
#include "core/static_gate.hpp"
#include "core/turbo_core.hpp"
#include "core/upscaler.hpp"

namespace fs = std::filesystem;
using namespace qex;

namespace {

using Triplet = bench::RecordedTriplet;

// A strategy-game-like screen: a tiled map scrolled by `scroll`, a unit moving across it, and
// panels with text that never move.
cv::Mat gui_frame(int seed, double scroll_x, double scroll_y, double unit_x) {
    cv::RNG rng(uint64_t(seed) * 7919u + 3u);
    cv::Mat map(700, 1200, CV_8UC3);
    for (int ty = 0; ty < 700; ty += 32)
        for (int tx = 0; tx < 1200; tx += 32) {
            const cv::Scalar c(rng.uniform(40, 120), rng.uniform(90, 170), rng.uniform(40, 110));
            cv::rectangle(map, cv::Rect(tx, ty, 32, 32), c, cv::FILLED);
            if (rng.uniform(0, 6) == 0)
                cv::circle(map, cv::Point(tx + 16, ty + 16), 9, cv::Scalar(30, 60, 30), cv::FILLED, cv::LINE_AA);
        }
    cv::Mat frame;
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, -120 - scroll_x, 0, 1, -80 - scroll_y);
    cv::warpAffine(map, frame, shift, cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H), cv::INTER_LINEAR);
    cv::circle(frame, cv::Point2d(300 + unit_x, 250), 14, cv::Scalar(20, 20, 200), cv::FILLED, cv::LINE_AA);
    // Static panels: a side bar, a bottom bar with text, a minimap frame.
    cv::rectangle(frame, cv::Rect(760, 0, 200, 540), cv::Scalar(45, 40, 38), cv::FILLED);
    cv::rectangle(frame, cv::Rect(0, 470, 760, 70), cv::Scalar(35, 32, 30), cv::FILLED);
    cv::rectangle(frame, cv::Rect(780, 20, 160, 120), cv::Scalar(200, 200, 200), 2);
    for (int i = 0; i < 8; ++i)
        cv::putText(frame, "Build  Farm  " + std::to_string(10 * i + seed % 10), cv::Point(780, 180 + 40 * i),
                    cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(230, 230, 230), 1, cv::LINE_AA);
    cv::putText(frame, "Gold 1250   Wood 380   Pop 24/30", cv::Point(20, 512), cv::FONT_HERSHEY_SIMPLEX, 0.7,
                cv::Scalar(80, 220, 240), 2, cv::LINE_AA);
    return frame;
}

std::vector<Triplet> gui_triplets(int n) {
    std::vector<Triplet> out;
    for (int i = 0; i < n; ++i) {
        const double sx = 1.0 + (i % 5), sy = (i % 3) - 1.0, ux = 3.0 + 2 * (i % 4);
        out.push_back(Triplet{"gui-synthetic", gui_frame(i, 0, 0, 0), gui_frame(i, sx, sy, ux),
                              gui_frame(i, 2 * sx, 2 * sy, 2 * ux)});
    }
    return out;
}

// Sum of squared differences over the pixels of `mask` (every pixel without one), and the count
// of samples it covers.
std::pair<double, double> sse(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    diff.convertTo(diff, CV_32F);
    diff = diff.mul(diff);
    if (!mask.empty()) {
        cv::Mat masked(diff.size(), diff.type(), cv::Scalar::all(0));
        diff.copyTo(masked, mask);
        diff = masked;
    }
    const cv::Scalar s = cv::sum(diff);
    const double n = mask.empty() ? double(a.total()) * 3 : double(cv::countNonZero(mask)) * 3;
    return {s[0] + s[1] + s[2], n};
}

double psnr_of(double sum, double n) {
    if (n == 0) return NAN;
    const double mse = sum / n;
    return mse <= 1e-10 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

double psnr_masked(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask) {
    const auto [sum, n] = sse(a, b, mask);
    return psnr_of(sum, n);
}

struct Method {
    std::string name;
    std::unique_ptr<FlowEstimator> estimator;  // none: a baseline
    bool gate = true;
};

struct Score {
    double all_db = 0, flow_path_db = 0;
    int n = 0;
    // Pooled over every static pixel of every triplet: against the true frame, and the samples
    // that differ from the blend of the two upscaled frames (what the real frames show there).
    double static_sse = 0, static_samples = 0, static_changed = 0;
    std::vector<double> ms;
};

}  // namespace

int main(int argc, char** argv) {
    int gui = 0;
    int max_per_dir = 0;
    std::vector<Triplet> triplets;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--gui" && i + 1 < argc) gui = std::atoi(argv[++i]);
        else if (a == "--max-per-dir" && i + 1 < argc) max_per_dir = std::atoi(argv[++i]);
        else {
            auto t = bench::read_recorded_triplets(a, max_per_dir);
            triplets.insert(triplets.end(), std::make_move_iterator(t.begin()), std::make_move_iterator(t.end()));
        }
    }
    if (gui > 0) {
        auto t = gui_triplets(gui);
        triplets.insert(triplets.end(), std::make_move_iterator(t.begin()), std::make_move_iterator(t.end()));
    }
    if (triplets.empty()) {
        std::fprintf(stderr, "usage: qex_flow_quality [--gui N] [--max-per-dir N] DIR...\n");
        return 2;
    }

    std::ostringstream lines;
    TurboCore core(std::nullopt, lines);
    core.init_context(UPSCALE_OUT_W, UPSCALE_OUT_H, FLOW_W, FLOW_H);
    const SessionSettings settings{SessionOptionsKind::Worker, 2, false};
    Upscaler upscaler(std::make_shared<InferenceSession>(preferred_upscaler_path(), settings, cpu_only_providers()));
    auto rife = std::make_shared<InferenceSession>(base_path(RIFE_FLOW_ONNX), settings, cpu_only_providers());

    std::vector<Method> methods;
    methods.push_back({"repeat", nullptr});
    methods.push_back({"blend", nullptr});
    methods.push_back({"model", std::make_unique<NetworkFlow>(rife)});
    methods.push_back({"model, no gate", std::make_unique<NetworkFlow>(rife), false});
    for (DisPreset p : {DisPreset::Ultrafast, DisPreset::Fast, DisPreset::Medium, DisPreset::Fine}) {
        methods.push_back({std::string("dis ") + dis_preset_name(p), std::make_unique<DisFlow>(DisFlowSettings{p, DisMask::Consistency})});
    }
    methods.push_back({"dis ultrafast, prior mask", std::make_unique<DisFlow>(DisFlowSettings{DisPreset::Ultrafast, DisMask::Prior})});
    methods.push_back({"dis fine, prior mask", std::make_unique<DisFlow>(DisFlowSettings{DisPreset::Fine, DisMask::Prior})});
    auto refine = std::make_shared<InferenceSession>(
        load_model(base_path(FLOW_REFINE_ONNX), flow_refine_contract(), settings, cpu_only_providers()));
    methods.push_back({"hybrid", std::make_unique<HybridFlow>(refine)});
    methods.push_back({"dis ultrafast, no gate", std::make_unique<DisFlow>(DisFlowSettings{DisPreset::Ultrafast, DisMask::Consistency}), false});

    std::map<std::string, std::map<std::string, Score>> scores;  // source -> method -> score
    for (const Triplet& t : triplets) {
        cv::Mat f0 = t.f0, f1 = t.f1, f2 = t.f2;
        for (cv::Mat* m : {&f0, &f1, &f2})
            if (m->size() != cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H))
                cv::resize(*m, *m, cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H), 0, 0, cv::INTER_AREA);
        const cv::Mat up0 = upscaler.upscale(f0, core);
        const cv::Mat up2 = upscaler.upscale(f2, core);
        // Static pixels at the display size: unchanged in the whole neighbourhood (radius 6).
        const cv::Mat still = static_region_map(f0, f2, StaticGateSettings{0, 6});
        const bool has_static = cv::countNonZero(still) > 0;
        cv::Mat lr0, lr2;
        cv::resize(up0, lr0, cv::Size(FLOW_W, FLOW_H), 0, 0, cv::INTER_AREA);
        cv::resize(up2, lr2, cv::Size(FLOW_W, FLOW_H), 0, 0, cv::INTER_AREA);
        const RgbTensor t0 = core.preprocess(lr0), t2 = core.preprocess(lr2);
        cv::Mat blend;
        cv::addWeighted(up0, 0.5, up2, 0.5, 0.0, blend);
        for (Method& m : methods) {
            cv::Mat shown, flow_path;
            double ms = 0;
            if (!m.estimator) {
                if (m.name == "repeat") shown = up0;
                else shown = blend;
                flow_path = shown;
            } else {
                const auto start = std::chrono::steady_clock::now();
                FlowEstimate e = m.estimator->estimate({lr0, t0}, {lr2, t2}, 0.5f);
                if (m.gate) keep_static_still(lr0, lr2, 0.5f, e);
                ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                shown = core.warp_full(up0, up2, e.flow, e.mask);
                if (m.gate) keep_unchanged_pixels(up0, up2, 0.5f, shown);  // as the program shows it
                flow_path = core.warp(lr0, lr2, e.flow, e.mask, cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H));
            }
            for (const std::string& src : {t.source, std::string("all")}) {
                Score& s = scores[src][m.name];
                s.all_db += psnr_masked(shown, f1, cv::Mat());
                s.flow_path_db += psnr_masked(flow_path, f1, cv::Mat());
                ++s.n;
                if (has_static) {
                    const auto [sum, n] = sse(shown, f1, still);
                    s.static_sse += sum;
                    s.static_samples += n;
                    cv::Mat differs;
                    cv::compare(shown, blend, differs, cv::CMP_NE);
                    cv::Mat still3;
                    cv::Mat planes[] = {still, still, still};
                    cv::merge(planes, 3, still3);
                    cv::bitwise_and(differs, still3, differs);
                    s.static_changed += cv::countNonZero(differs.reshape(1));
                }
                if (m.estimator) s.ms.push_back(ms);
            }
        }
    }

    std::printf("PSNR (dB) of the generated frame against the true middle frame, 960 x 540, mean over triplets\n");
    std::printf("static: pooled over the pixels unchanged between frames k and k + 2 (radius 6);\n"
                "changed: the share of their samples that differ from the blend of the two upscaled frames\n");
    std::printf("%-16s %-28s %8s %10s %8s %9s %8s %6s\n", "source", "method", "shown", "flow-size", "static",
                "changed", "ms", "n");
    for (auto& [source, by_method] : scores) {
        for (const Method& m : methods) {
            Score& s = by_method[m.name];
            double median = 0;
            if (!s.ms.empty()) {
                std::nth_element(s.ms.begin(), s.ms.begin() + s.ms.size() / 2, s.ms.end());
                median = s.ms[s.ms.size() / 2];
            }
            const std::string stat = s.static_samples > 0 ? cv::format("%.2f", psnr_of(s.static_sse, s.static_samples)) : "-";
            const std::string changed =
                s.static_samples > 0 ? cv::format("%.2f%%", 100.0 * s.static_changed / s.static_samples) : "-";
            std::printf("%-16s %-28s %8.2f %10.2f %8s %9s %8.2f %6d\n", source.c_str(), m.name.c_str(), s.all_db / s.n,
                        s.flow_path_db / s.n, stat.c_str(), changed.c_str(), median, s.n);
        }
    }
    core.cleanup();
    return 0;
}
