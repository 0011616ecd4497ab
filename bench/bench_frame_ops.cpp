// SPDX-License-Identifier: GPL-3.0-or-later
// Per-pixel operations at the system's sizes: the reference path, the native library through
// TurboCore, the fastest plain OpenCV formulation, and a memcpy moving the same number of bytes.
//
// Bytes counted (SetBytesProcessed) are the operation's external traffic, bytes read from its
// inputs plus bytes written to its output, the same figure for every variant of one operation,
// so bytes_per_second compares them directly. The memcpy variant copies half that figure (a copy
// reads and writes each byte), which gives it the same traffic: it is the floor a memory-bound
// kernel could reach. Scratch buffers inside an operation are not counted.
//
// OpenCV runs single-threaded by default, like the native kernels; --cv_threads=N changes it.
//
//   bin/qex_bench [--cv_threads=N] [Google Benchmark flags]
// for example, five repetitions of each, reporting mean, median, deviation and minimum:
//   bin/qex_bench --benchmark_min_time=0.05 --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "core/area_reduction.hpp"
#include "core/frame_types.hpp"
#include "core/reference_ops.hpp"
#include "core/turbo_core.hpp"

namespace qex::bench {
namespace {

// The native library from the base directory, with the system's context.
TurboCore& turbo() {
    static TurboCore* core = [] {
        std::ostringstream lines;
        auto* c = new TurboCore(std::nullopt, lines);  // lives for the whole run
        std::fputs(lines.str().c_str(), stderr);
        c->init_context(UPSCALE_OUT_W, UPSCALE_OUT_H, FLOW_W, FLOW_H);
        return c;
    }();
    return *core;
}

bool native_ready(benchmark::State& state) {
    if (turbo().available() && turbo().has_context()) return true;
    state.SkipWithError("native library not available");
    return false;
}

cv::Mat random_image(int h, int w, uint64_t seed) {
    cv::Mat m(h, w, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 255);
    return m;
}

Tensor random_tensor(std::vector<int64_t> shape, double lo, double hi, int dist, uint64_t seed) {
    Tensor t(std::move(shape));
    cv::Mat view(1, static_cast<int>(t.size()), CV_32F, t.data());
    cv::RNG rng(seed);
    rng.fill(view, dist, lo, hi);
    return t;
}

// Runs `body` per iteration and reports `traffic` bytes per iteration.
void run(benchmark::State& state, int64_t traffic, const std::function<void()>& body) {
    for (auto _ : state) {
        body();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * traffic);
}

// Registers a benchmark that also reports the fastest of its repetitions ("_min"): on a busy
// machine the minimum is the steadiest figure.
template <class Fn>
benchmark::internal::Benchmark* add(const std::string& name, Fn fn) {
    return benchmark::RegisterBenchmark(name.c_str(), fn)->ComputeStatistics("min", [](const std::vector<double>& v) {
        return *std::min_element(v.begin(), v.end());
    });
}

// A memcpy with the same traffic as the operation (half the bytes, each read and written).
void register_memcpy(const std::string& name, int64_t traffic) {
    add(name + "/memcpy", [traffic](benchmark::State& state) {
        const size_t bytes = static_cast<size_t>(traffic / 2);
        std::vector<uint8_t> src(bytes, 1);
        std::vector<uint8_t> dst(bytes, 0);
        run(state, traffic, [&] {
            std::memcpy(dst.data(), src.data(), bytes);
            benchmark::DoNotOptimize(dst.data());
        });
    });
}

std::string size_name(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// --- preprocess: BGR bytes in (3 per pixel), floats out (12 per pixel) -------------------------

void register_preprocess(int w, int h) {
    const std::string name = "preprocess/" + size_name(w, h);
    const int64_t traffic = int64_t(w) * h * (3 + 12);
    auto image = std::make_shared<cv::Mat>(random_image(h, w, 1));
    add(name + "/reference", [=](benchmark::State& state) {
        run(state, traffic, [&] { benchmark::DoNotOptimize(reference_preprocess(*image).data()); });
    });
    add(name + "/native", [=](benchmark::State& state) {
        if (!native_ready(state)) return;
        run(state, traffic, [&] { benchmark::DoNotOptimize(turbo().preprocess(*image).data()); });
    });
    // blobFromImage: swap to RGB, scale, planar float blob in one call.
    add(name + "/opencv_blob", [=](benchmark::State& state) {
        run(state, traffic, [&] {
            cv::Mat blob = cv::dnn::blobFromImage(*image, 1.0 / 255.0, cv::Size(), cv::Scalar(), true, false, CV_32F);
            benchmark::DoNotOptimize(blob.data);
        });
    });
    // Split into byte planes, then convert each plane into the tensor in place.
    add(name + "/opencv_split", [=](benchmark::State& state) {
        run(state, traffic, [&] {
            Tensor out = Tensor::uninitialized({1, 3, h, w});
            cv::Mat planes[3];
            cv::split(*image, planes);
            for (int c = 0; c < 3; ++c) {
                cv::Mat dst(h, w, CV_32F, out.data() + size_t(2 - c) * h * w);
                planes[c].convertTo(dst, CV_32F, 1.0 / 255.0);
            }
            benchmark::DoNotOptimize(out.data());
        });
    });
    register_memcpy(name, traffic);
}

// --- postprocess: floats in (12 per pixel), BGR bytes out (3 per pixel) ------------------------

void register_postprocess(int w, int h) {
    const std::string name = "postprocess/" + size_name(w, h);
    const int64_t traffic = int64_t(w) * h * (12 + 3);
    auto tensor = std::make_shared<Tensor>(random_tensor({1, 3, h, w}, 0.0, 1.0, cv::RNG::UNIFORM, 2));
    add(name + "/reference", [=](benchmark::State& state) {
        run(state, traffic, [&] { benchmark::DoNotOptimize(reference_postprocess(*tensor).data); });
    });
    add(name + "/native", [=](benchmark::State& state) {
        if (!native_ready(state)) return;
        run(state, traffic, [&] { benchmark::DoNotOptimize(turbo().postprocess(*tensor).data); });
    });
    // Each float plane scaled and saturated to bytes, then the three interleaved.
    add(name + "/opencv_convert_merge", [=](benchmark::State& state) {
        run(state, traffic, [&] {
            cv::Mat planes[3];
            for (int c = 0; c < 3; ++c) {
                const cv::Mat src(h, w, CV_32F, const_cast<float*>(tensor->data()) + size_t(2 - c) * h * w);
                src.convertTo(planes[c], CV_8U, 255.0);
            }
            cv::Mat out;
            cv::merge(planes, 3, out);
            benchmark::DoNotOptimize(out.data);
        });
    });
    register_memcpy(name, traffic);
}

// --- warp: two frames (3 bytes per pixel each), flow (16), mask (4) in; the image out ----------

void register_warp(int out_w, int out_h) {
    const int h = FLOW_H;
    const int w = FLOW_W;
    const cv::Size output(out_w, out_h);
    const std::string name = "warp/" + size_name(w, h) + "->" + size_name(out_w, out_h);
    const int64_t traffic = int64_t(w) * h * (3 + 3 + 16 + 4) + int64_t(out_w) * out_h * 3;
    struct Inputs {
        cv::Mat lr0, lr1;
        FlowField flow;
        BlendMask mask;
    };
    auto in = std::make_shared<Inputs>(Inputs{random_image(h, w, 3), random_image(h, w, 4),
                                              random_tensor({1, 4, h, w}, 0.0, 2.0, cv::RNG::NORMAL, 5),
                                              random_tensor({1, 1, h, w}, 0.0, 1.0, cv::RNG::UNIFORM, 6)});
    add(name + "/reference", [=](benchmark::State& state) {
        run(state, traffic, [&] {
            benchmark::DoNotOptimize(reference_warp(in->lr0, in->lr1, in->flow, in->mask, output).data);
        });
    });
    add(name + "/native", [=](benchmark::State& state) {
        if (!native_ready(state)) return;
        run(state, traffic, [&] {
            benchmark::DoNotOptimize(turbo().warp(in->lr0, in->lr1, in->flow, in->mask, output).data);
        });
    });
    // Maps from a precomputed pixel grid plus the flow planes, two remaps, a per-pixel weighted
    // blend, and the enlargement when asked for.
    add(name + "/opencv_remap_blend", [=](benchmark::State& state) {
        cv::Mat grid_x(h, w, CV_32F), grid_y(h, w, CV_32F);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                grid_x.at<float>(y, x) = float(x);
                grid_y.at<float>(y, x) = float(y);
            }
        auto plane = [&](int k) {
            return cv::Mat(h, w, CV_32F, const_cast<float*>(in->flow.data()) + size_t(k) * h * w);
        };
        const cv::Mat weight0(h, w, CV_32F, const_cast<float*>(in->mask.data()));
        run(state, traffic, [&] {
            cv::Mat map0_x, map0_y, map1_x, map1_y, warped0, warped1, weight1, blended;
            cv::add(grid_x, plane(0), map0_x);
            cv::add(grid_y, plane(1), map0_y);
            cv::add(grid_x, plane(2), map1_x);
            cv::add(grid_y, plane(3), map1_y);
            cv::remap(in->lr0, warped0, map0_x, map0_y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
            cv::remap(in->lr1, warped1, map1_x, map1_y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
            cv::subtract(cv::Scalar::all(1.0), weight0, weight1);
            cv::blendLinear(warped0, warped1, weight0, weight1, blended);
            if (blended.size() != output) {
                cv::Mat enlarged;
                cv::resize(blended, enlarged, output, 0, 0, cv::INTER_CUBIC);
                blended = enlarged;
            }
            benchmark::DoNotOptimize(blended.data);
        });
    });
    register_memcpy(name, traffic);
}

// --- warp_full: two full-size frames (3 bytes per pixel each) in, flow (16) and mask (4) at the
// flow size in, the full-size image out. Beside it the old path it replaces: the warp at the
// flow size enlarged bicubically. Wall-clock time, since the native kernel may use two threads,
// and for the native kernel the CPU time of the whole process (its helper thread included).

void register_warp_full(int out_w, int out_h, int w = FLOW_W, int h = FLOW_H) {
    const std::string name = "warp_full/" + size_name(w, h) + "->" + size_name(out_w, out_h);
    const int64_t traffic = int64_t(w) * h * (16 + 4) + int64_t(out_w) * out_h * 3 * 3;
    struct Inputs {
        cv::Mat frame0, frame1, lr0, lr1;
        FlowField flow;
        BlendMask mask;
    };
    auto in = std::make_shared<Inputs>(Inputs{random_image(out_h, out_w, 3), random_image(out_h, out_w, 4),
                                              random_image(h, w, 3), random_image(h, w, 4),
                                              random_tensor({1, 4, h, w}, 0.0, 2.0, cv::RNG::NORMAL, 5),
                                              random_tensor({1, 1, h, w}, 0.0, 1.0, cv::RNG::UNIFORM, 6)});
    add(name + "/reference", [=](benchmark::State& state) {
        run(state, traffic, [&] {
            benchmark::DoNotOptimize(reference_warp_full(in->frame0, in->frame1, in->flow, in->mask).data);
        });
    })->UseRealTime();
    for (const int threads : {1, 2}) {
        add(name + "/native_" + std::to_string(threads) + "_thread" + (threads > 1 ? "s" : ""),
            [=](benchmark::State& state) {
                if (!native_ready(state)) return;
                turbo().set_warp_full_threads(threads);
                run(state, traffic, [&] {
                    benchmark::DoNotOptimize(turbo().warp_full(in->frame0, in->frame1, in->flow, in->mask).data);
                });
                turbo().set_warp_full_threads(DEFAULT_WARP_FULL_THREADS);
            })
            ->UseRealTime()
            ->MeasureProcessCPUTime();
    }
    // The old path exists at the fixed flow size only (the native context's).
    if (w != FLOW_W || h != FLOW_H) return;
    const cv::Size output(out_w, out_h);
    add(name + "/old_native_warp_then_bicubic", [=](benchmark::State& state) {
        if (!native_ready(state)) return;
        run(state, traffic, [&] {
            benchmark::DoNotOptimize(turbo().warp(in->lr0, in->lr1, in->flow, in->mask, output).data);
        });
    })->UseRealTime();
}

// --- dedup: reads the sampled rows of both frames (every 8th row; one sample every 24 bytes
// touches every cache line of such a row) ------------------------------------------------------

void register_dedup(int w, int h) {
    const std::string name = "dedup/" + size_name(w, h);
    const int64_t traffic = 2 * int64_t((h + 7) / 8) * w * 3;
    auto a = std::make_shared<cv::Mat>(random_image(h, w, 7));
    // The benchmark-compare pair: every pixel with even row and column set to 0 (not duplicates).
    auto b = std::make_shared<cv::Mat>(a->clone());
    for (int y = 0; y < h; y += 2)
        for (int x = 0; x < w; x += 2) b->at<cv::Vec3b>(y, x) = cv::Vec3b(0, 0, 0);
    add(name + "/reference", [=](benchmark::State& state) {
        run(state, traffic, [&] { benchmark::DoNotOptimize(reference_dedup(*a, *b)); });
    });
    add(name + "/native", [=](benchmark::State& state) {
        if (!native_ready(state)) return;
        run(state, traffic, [&] { benchmark::DoNotOptimize(turbo().is_duplicate(*a, *b)); });
    });
    // The capture's rule, at its most expensive: two equal frames, every byte compared (traffic
    // here is both whole frames, not the sampled rows).
    auto copy = std::make_shared<cv::Mat>(a->clone());
    add(name + "/exact_repeat_check", [=](benchmark::State& state) {
        run(state, 2 * int64_t(w) * h * 3, [&] { benchmark::DoNotOptimize(turbo().is_unchanged(*a, *copy)); });
    });
    // Nearest-neighbour reduction by 8 picks exactly the sample grid; then absolute difference,
    // the largest channel per sample, and a count above the threshold.
    add(name + "/opencv_subsample", [=](benchmark::State& state) {
        const cv::Size grid((w + 7) / 8, (h + 7) / 8);
        run(state, traffic, [&] {
            cv::Mat s0, s1, diff, largest;
            cv::resize(*a, s0, grid, 0, 0, cv::INTER_NEAREST);
            cv::resize(*b, s1, grid, 0, 0, cv::INTER_NEAREST);
            cv::absdiff(s0, s1, diff);
            cv::reduce(diff.reshape(1, int(diff.total())), largest, 1, cv::REDUCE_MAX);
            const int changed = cv::countNonZero(largest > 5);
            benchmark::DoNotOptimize(double(changed) / double(diff.total()) < 0.01);
        });
    });
    register_memcpy(name, traffic);
}

// --- area reduction of a captured frame to the display size (simulate mode) ------------------

void register_area_reduction(int from_w, int from_h, int to_w, int to_h) {
    const std::string name = "reduce_area/" + size_name(from_w, from_h) + "_to_" + size_name(to_w, to_h);
    const int64_t traffic = int64_t(from_w) * from_h * 3 + int64_t(to_w) * to_h * 3;
    auto image = std::make_shared<cv::Mat>(random_image(from_h, from_w, 11));
    add(name + "/opencv", [=](benchmark::State& state) {
        cv::Mat out;
        run(state, traffic, [&] { cv::resize(*image, out, cv::Size(to_w, to_h), 0, 0, cv::INTER_AREA); });
    });
    add(name + "/reduce_area", [=](benchmark::State& state) {
        run(state, traffic, [&] { benchmark::DoNotOptimize(reduce_area(*image, cv::Size(to_w, to_h))); });
    });
    register_memcpy(name, traffic);
}

}  // namespace
}  // namespace qex::bench

int main(int argc, char** argv) {
    int cv_threads = 1;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--cv_threads=", 13) == 0) {
            cv_threads = std::atoi(argv[i] + 13);
        } else {
            args.push_back(argv[i]);
        }
    }
    cv::setNumThreads(cv_threads);

    using namespace qex;
    for (const cv::Size s : {cv::Size(UPSCALE_IN_W, UPSCALE_IN_H), cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H),
                             cv::Size(FLOW_W, FLOW_H)}) {
        bench::register_preprocess(s.width, s.height);
    }
    for (const cv::Size s : {cv::Size(UPSCALE_IN_W, UPSCALE_IN_H), cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H),
                             cv::Size(FLOW_W, FLOW_H)}) {
        bench::register_postprocess(s.width, s.height);
    }
    bench::register_warp(FLOW_W, FLOW_H);
    bench::register_warp(UPSCALE_OUT_W, UPSCALE_OUT_H);
    bench::register_warp_full(UPSCALE_OUT_W, UPSCALE_OUT_H);
    // At the game's size: the frames as shown, the flow at the size the game path chooses for
    // them (pipeline/frame_path.hpp: 640 x 360 for both).
    bench::register_warp_full(1280, 720, 640, 360);
    bench::register_warp_full(1920, 1080, 640, 360);
    bench::register_dedup(UPSCALE_OUT_W, UPSCALE_OUT_H);
    bench::register_dedup(TARGET_W, TARGET_H);
    bench::register_area_reduction(1280, 720, UPSCALE_OUT_W, UPSCALE_OUT_H);

    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    std::fprintf(stderr, "OpenCV threads: %d\n", cv_threads);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
