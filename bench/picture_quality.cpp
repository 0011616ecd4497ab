// SPDX-License-Identifier: GPL-3.0-or-later
// qex_picture_quality: the generated frame at the game's own size, made as the program makes it
// (both real frames as captured, the flow at a fraction of their size, synthesize_frame), against
// the true middle frame of recorded game triplets (k, k + 1, k + 2) and of rendered cases with a
// known answer (a thin bar moving at a steady speed, a translucent HUD panel over a scrolling
// map, opaque icons with narrow gaps over a scrolling map). Beside it: plain blending, and OpenCV's DIS medium preset with its flow enlarged and both
// frames warped at their own size (the free classical chain). Prints PSNR over the whole frame
// and inside HUD regions, the share of thin-bar frames that come out ghosted and the times;
// asserts nothing.
//
//   qex_picture_quality [--max-per-dir N] [--bars N] [--huds N] [--size WxH] [--png DIR] [--every N]
//                       [--only PREFIX] DIR...
//     DIR: a directory of tNNN_0.png, tNNN_1.png, tNNN_2.png (one recorded session, 960 x 540;
//     its parent's name is the title). HUD regions of a session are the pixels near an edge that
//     stays at the same place in every frame of the session while the frame around it changes
//     (counters, panels, crosshairs). --png DIR writes, for every Nth triplet (--every), the true
//     frame, blending, DIS medium and the program's frame side by side. --size renders the thin-bar
//     and HUD cases at another size than 960 x 540 (for the times at 1280 x 720 or 1920 x 1080).
//     --only keeps the program's rows whose name starts with PREFIX (e.g. "pipeline").
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "bench/recorded_triplets.hpp"
#include "bench/synthetic_scenes.hpp"
#include "core/flow_dis.hpp"
#include "core/png_file.hpp"
#include "core/static_gate.hpp"
#include "core/turbo_core.hpp"
#include "pipeline/frame_generation.hpp"
#include "pipeline/frame_path.hpp"

namespace fs = std::filesystem;
using namespace qex;

namespace {

struct Case {
    std::string source;
    cv::Mat f0, f1, f2;
    cv::Mat hud;  // CV_8UC1 region judged as HUD (may be empty)
    bool bar = false;
    scenes::SceneTriplet scene;  // for the thin bar's ghost test
};

// Edges that stay put across the whole session: grey gradient above a threshold at the same pixel
// in every frame, in a neighbourhood that changes in some frame; dilated a little.
cv::Mat session_hud(const std::vector<cv::Mat>& frames) {
    cv::Mat always, changed;
    cv::Mat first_grey;
    for (const cv::Mat& f : frames) {
        cv::Mat g, gx, gy, mag;
        cv::cvtColor(f, g, cv::COLOR_BGR2GRAY);
        cv::Sobel(g, gx, CV_32F, 1, 0);
        cv::Sobel(g, gy, CV_32F, 0, 1);
        cv::magnitude(gx, gy, mag);
        cv::Mat edge = mag > 120.0f;
        always = always.empty() ? edge : (always & edge);
        if (first_grey.empty()) {
            first_grey = g;
            changed = cv::Mat::zeros(g.size(), CV_8UC1);
        } else {
            cv::Mat d;
            cv::absdiff(g, first_grey, d);
            changed |= d > 6;
        }
    }
    cv::Mat near_change;
    cv::dilate(changed, near_change, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(15, 15)));
    cv::Mat hud = always & near_change;
    cv::dilate(hud, hud, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
    return hud;
}

std::vector<Case> read_dir(const fs::path& dir, int max_count) {
    std::vector<Case> out;
    std::vector<cv::Mat> all;
    for (bench::RecordedTriplet& t : bench::read_recorded_triplets(dir, max_count)) {
        all.push_back(t.f0);
        all.push_back(t.f2);
        out.push_back(Case{t.source, t.f0, t.f1, t.f2, {}, false, {}});
    }
    if (!all.empty()) {
        const cv::Mat hud = session_hud(all);
        for (Case& c : out) c.hud = hud;
    }
    return out;
}

double sse(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask, double& samples) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    diff.convertTo(diff, CV_32F);
    diff = diff.mul(diff);
    const cv::Scalar s = mask.empty() ? cv::sum(diff) : cv::sum(diff.setTo(cv::Scalar::all(0), ~mask));
    samples = (mask.empty() ? double(a.total()) : double(cv::countNonZero(mask))) * 3;
    return s[0] + s[1] + s[2];
}

double psnr(double sum, double n) {
    if (n <= 0) return NAN;
    const double mse = sum / n;
    return mse <= 1e-10 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The free classical chain: DIS medium between the two frames reduced to `flow_size`, its flows
// (both directions) enlarged to the frames' size, each frame warped halfway along its own flow
// at the pixel, and the two averaged.
class DisMediumChain {
public:
    DisMediumChain() : _dis(cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM)) {}
    cv::Mat operator()(const cv::Mat& f0, const cv::Mat& f1, cv::Size flow_size) {
        cv::Mat s0, s1, g0, g1, fw, bw;
        cv::resize(f0, s0, flow_size, 0, 0, cv::INTER_AREA);
        cv::resize(f1, s1, flow_size, 0, 0, cv::INTER_AREA);
        cv::cvtColor(s0, g0, cv::COLOR_BGR2GRAY);
        cv::cvtColor(s1, g1, cv::COLOR_BGR2GRAY);
        _dis->calc(g0, g1, fw);
        _dis->calc(g1, g0, bw);
        const cv::Mat w0 = half_warp(f0, fw), w1 = half_warp(f1, bw);
        cv::Mat out;
        cv::addWeighted(w0, 0.5, w1, 0.5, 0.0, out);
        return out;
    }

private:
    static cv::Mat half_warp(const cv::Mat& frame, const cv::Mat& small_flow) {
        cv::Mat flow;
        cv::resize(small_flow, flow, frame.size(), 0, 0, cv::INTER_LINEAR);
        const float sx = float(frame.cols) / small_flow.cols, sy = float(frame.rows) / small_flow.rows;
        cv::Mat mx(frame.size(), CV_32F), my(frame.size(), CV_32F);
        for (int y = 0; y < frame.rows; ++y) {
            const cv::Vec2f* f = flow.ptr<cv::Vec2f>(y);
            for (int x = 0; x < frame.cols; ++x) {
                mx.at<float>(y, x) = float(x) - 0.5f * sx * f[x][0];
                my.at<float>(y, x) = float(y) - 0.5f * sy * f[x][1];
            }
        }
        cv::Mat out;
        cv::remap(frame, out, mx, my, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        return out;
    }
    cv::Ptr<cv::DISOpticalFlow> _dis;
};

struct Score {
    double sum = 0, samples = 0, hud_sum = 0, hud_samples = 0, db_sum = 0;
    int n = 0, bars = 0, ghosted = 0;
    std::vector<double> ms;
    void add(const Case& c, const cv::Mat& out, double elapsed_ms) {
        double s = 0;
        const double e = sse(out, c.f1, cv::Mat(), s);
        sum += e;
        samples += s;
        db_sum += psnr(e, s);
        ++n;
        if (!c.hud.empty() && cv::countNonZero(c.hud) > 0) {
            double hs = 0;
            hud_sum += sse(out, c.f1, c.hud, hs);
            hud_samples += hs;
        }
        if (c.bar) {
            ++bars;
            ghosted += scenes::bar_ghosted(c.scene, out) ? 1 : 0;
        }
        if (elapsed_ms >= 0) ms.push_back(elapsed_ms);
    }
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// One program variant: DIS with the given settings at frames / divisor, behind the static gate.
struct Variant {
    std::string name;
    int divisor;
    DisFlowSettings dis;
};

}  // namespace

constexpr const char* USAGE =
    "usage: qex_picture_quality [--max-per-dir N] [--bars N] [--huds N] [--size WxH] [--png DIR] [--every N]\n"
    "                           [--only PREFIX] DIR...\n";

int main(int argc, char** argv) {
    int max_per_dir = 0, bars = 0, huds = 0, every = 10;
    cv::Size scene_size(960, 540);
    std::string png_dir, only;
    std::vector<Case> cases;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--max-per-dir" && i + 1 < argc) max_per_dir = std::atoi(argv[++i]);
        else if (a == "--bars" && i + 1 < argc) bars = std::atoi(argv[++i]);
        else if (a == "--huds" && i + 1 < argc) huds = std::atoi(argv[++i]);
        else if (a == "--png" && i + 1 < argc) png_dir = argv[++i];
        else if (a == "--only" && i + 1 < argc) only = argv[++i];
        else if (a == "--every" && i + 1 < argc) every = std::max(1, std::atoi(argv[++i]));
        else if (a == "--size" && i + 1 < argc) {
            const std::string v = argv[++i];
            const size_t x = v.find('x');
            if (x != std::string::npos) scene_size = cv::Size(std::atoi(v.c_str()), std::atoi(v.c_str() + x + 1));
        }
        else if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "qex_picture_quality: unknown option %s\n%s", a.c_str(), USAGE);
            return 2;
        } else if (!fs::is_directory(a)) {
            std::fprintf(stderr, "qex_picture_quality: %s is no directory of recorded triplets\n", a.c_str());
            return 2;
        } else {
            auto t = read_dir(a, max_per_dir);
            cases.insert(cases.end(), std::make_move_iterator(t.begin()), std::make_move_iterator(t.end()));
        }
    }
    for (int i = 0; i < bars; ++i) {
        scenes::SceneTriplet s = scenes::thin_bar(i, 3, scene_size);
        cases.push_back(Case{"thin-bar", s.f0, s.f1, s.f2, cv::Mat(), true, s});
    }
    for (int i = 0; i < huds; ++i) {
        scenes::SceneTriplet s = scenes::translucent_hud(i, scene_size);
        cases.push_back(Case{"translucent-hud", s.f0, s.f1, s.f2, s.region, false, s});
        scenes::SceneTriplet c = scenes::icon_column(i, scene_size);
        cases.push_back(Case{"icon-gaps", c.f0, c.f1, c.f2, c.region, false, c});
    }
    if (cases.empty()) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    if (!png_dir.empty()) fs::create_directories(png_dir);

    std::ostringstream lines;
    TurboCore core(std::nullopt, lines);
    core.init_context(cases.front().f0.cols, cases.front().f0.rows);

    std::vector<Variant> variants = {
        {"program, flow 1/2", 2, DisFlowSettings{}},
        {"program, flow 1/3", 3, DisFlowSettings{}},
        {"program, flow 1/4", 4, DisFlowSettings{}},
        {"grey only, flow 1/2", 2, DisFlowSettings{DisPreset::Fine, DisMask::Prior, DisMotion::Projected, -1, false}},
        {"grey only, flow 1/3", 3, DisFlowSettings{DisPreset::Fine, DisMask::Prior, DisMotion::Projected, -1, false}},
        {"consistency, flow 1/2", 2, DisFlowSettings{DisPreset::Fine, DisMask::Consistency, DisMotion::Projected}},
        {"linear motion, flow 1/2", 2, DisFlowSettings{DisPreset::Fine, DisMask::Prior, DisMotion::Linear, -1, false}},
        {"linear motion, flow 1/3", 3, DisFlowSettings{DisPreset::Fine, DisMask::Prior, DisMotion::Linear, -1, false}},
    };
    // The program's own rows choose DIS's finest level from the frames' and the flow's size.
    const cv::Size frame_size = cases.front().f0.size();
    // The row of the real-time pipeline at this size: its flow size and its finest DIS level
    // and patch spacing (wider above 1280 x 720, for the flow's cost).
    {
        const cv::Size flow = flow_size_for(frame_size);
        const int divisor = std::max(1, int(std::lround(double(frame_size.height) / flow.height)));
        DisFlowSettings dis;
        dis.finest_scale = dis_finest_scale_on(FramePath::Game, frame_size, FlowBackend::Dis);
        dis.patch_stride = dis_patch_stride_on(FramePath::Game, frame_size, FlowBackend::Dis);
        variants.insert(variants.begin(), Variant{"pipeline, flow 1/" + std::to_string(divisor) + " level " +
                                                      (dis.finest_scale < 0 ? std::string("DIS's")
                                                                            : std::to_string(dis.finest_scale)) +
                                                      (dis.patch_stride > 0 ? " stride " + std::to_string(dis.patch_stride)
                                                                            : std::string()),
                                                  divisor, dis});
    }
    for (Variant& v : variants)
        if (v.name.rfind("program", 0) == 0 || v.name.rfind("grey only", 0) == 0)
            v.dis.finest_scale = dis_finest_scale_for(
                frame_size, cv::Size(frame_size.width / v.divisor, frame_size.height / v.divisor));
    if (!only.empty())
        std::erase_if(variants, [&](const Variant& v) { return v.name.rfind(only, 0) != 0; });
    std::vector<std::unique_ptr<DisFlow>> estimators;
    for (const Variant& v : variants) estimators.push_back(std::make_unique<DisFlow>(v.dis));
    DisMediumChain medium;
    const std::vector<std::string> baselines = {"blend", "DIS medium, flow 1/2", "DIS medium, flow 320x192"};

    std::map<std::string, std::map<std::string, Score>> scores;  // source -> method -> score
    int index = 0;
    for (const Case& c : cases) {
        const cv::Size size = c.f0.size();
        std::map<std::string, cv::Mat> outs;
        auto add = [&](const std::string& method, const cv::Mat& out, double ms) {
            scores[c.source][method].add(c, out, ms);
            outs[method] = out;
        };
        cv::Mat blend;
        cv::addWeighted(c.f0, 0.5, c.f2, 0.5, 0.0, blend);
        add("blend", blend, -1);
        add("DIS medium, flow 1/2", medium(c.f0, c.f2, size / 2), -1);
        add("DIS medium, flow 320x192", medium(c.f0, c.f2, cv::Size(320, 192)), -1);
        for (size_t k = 0; k < variants.size(); ++k) {
            const Variant& v = variants[k];
            DisFlow& dis = *estimators[k];
            const cv::Size flow_size(size.width / v.divisor, size.height / v.divisor);
            cv::Mat s0, s2;
            cv::resize(c.f0, s0, flow_size, 0, 0, cv::INTER_AREA);
            cv::resize(c.f2, s2, flow_size, 0, 0, cv::INTER_AREA);
            const RgbTensor none;
            const auto start = std::chrono::steady_clock::now();
            FlowEstimate e = dis.estimate({s0, none}, {s2, none}, 0.5f);
            StaticGateSettings gate;
            gate.keep_moving = dis.carries_thin_objects();
            keep_static_still(s0, s2, 0.5f, e, gate);
            const auto mid = std::chrono::steady_clock::now();
            const cv::Mat out = synthesize_frame(core, c.f0, c.f2, e.flow, e.mask, 0.5f);
            const auto end = std::chrono::steady_clock::now();
            add(v.name, out, std::chrono::duration<double, std::milli>(end - start).count());
            scores[c.source][v.name + " (flow ms)"].ms.push_back(std::chrono::duration<double, std::milli>(mid - start).count());
            scores[c.source][v.name + " (synthesis ms)"].ms.push_back(std::chrono::duration<double, std::milli>(end - mid).count());
        }
        if (!png_dir.empty() && index % every == 0) {
            std::vector<cv::Mat> row = {c.f1, outs["blend"], outs["DIS medium, flow 1/2"]};
            if (!variants.empty()) row.push_back(outs[variants[0].name]);
            cv::Mat sheet;
            cv::hconcat(row, sheet);
            write_png((fs::path(png_dir) / (c.source + "_" + std::to_string(index) + ".png")).string(), sheet);
        }
        ++index;
    }

    std::printf("PSNR (dB) against the true middle frame at the frames' own size; 'mean' is the mean of the\n"
                "triplets' PSNR, 'pooled' and 'hud' pool the squared errors (hud: HUD regions only);\n"
                "ghosted: thin-bar triplets whose bar is off by more than a quarter of its contrast\n"
                "(PNG sheets: true | blend | DIS medium 1/2 | program 1/2)\n");
    std::printf("%-16s %-26s %7s %7s %7s %9s %8s %5s\n", "source", "method", "mean", "pooled", "hud", "ghosted", "ms",
                "n");
    for (auto& [source, by_method] : scores) {
        std::vector<std::string> names = baselines;
        for (const Variant& v : variants) names.push_back(v.name);
        for (const std::string& name : names) {
            Score& s = by_method[name];
            if (s.n == 0) continue;
            const std::string hud = s.hud_samples > 0 ? cv::format("%.2f", psnr(s.hud_sum, s.hud_samples)) : "-";
            const std::string ghost = s.bars > 0 ? cv::format("%d/%d", s.ghosted, s.bars) : "-";
            std::string ms = "-";
            if (!s.ms.empty())
                ms = cv::format("%.1f+%.1f", median(by_method[name + " (flow ms)"].ms),
                                median(by_method[name + " (synthesis ms)"].ms));
            std::printf("%-16s %-26s %7.2f %7.2f %7s %9s %8s %5d\n", source.c_str(), name.c_str(), s.db_sum / s.n,
                        psnr(s.sum, s.samples), hud.c_str(), ghost.c_str(), ms.c_str(), s.n);
        }
    }
    core.cleanup();
    return 0;
}
