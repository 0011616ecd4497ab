// SPDX-License-Identifier: GPL-3.0-or-later
// Runs an ONNX model with the ONNX Runtime CPU provider, for the model tooling.
//
//   ort_runner bench MODEL THREADS RUNS [PROFILE_PREFIX]
//                                         time RUNS runs (after 5 warm-up runs) and print
//                                         "median_ms=... mean_ms=... min_ms=..."; with a
//                                         prefix, also write the runtime's per-node profile
//   ort_runner serve MODEL THREADS        read every input (float32, model order, declared
//                                         shapes) from stdin, run, write every output to
//                                         stdout; repeat until stdin ends
//
// Inputs of a bench run are random in [0, 1]; an input named "timestep" holds 0.5. The session
// uses graph optimisation level ALL and the given intra-op thread count, as the program does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

namespace {

struct Port {
    std::string name;
    std::vector<int64_t> shape;
    size_t count = 1;
};

std::vector<Port> ports(Ort::Session& session, bool inputs) {
    Ort::AllocatorWithDefaultOptions alloc;
    std::vector<Port> out;
    const size_t n = inputs ? session.GetInputCount() : session.GetOutputCount();
    for (size_t i = 0; i < n; ++i) {
        Port p;
        p.name = inputs ? session.GetInputNameAllocated(i, alloc).get()
                        : session.GetOutputNameAllocated(i, alloc).get();
        Ort::TypeInfo info = inputs ? session.GetInputTypeInfo(i) : session.GetOutputTypeInfo(i);
        p.shape = info.GetTensorTypeAndShapeInfo().GetShape();
        for (int64_t d : p.shape) p.count *= static_cast<size_t>(d);
        out.push_back(p);
    }
    return out;
}

std::vector<Ort::Value> run(Ort::Session& session, const std::vector<Port>& in,
                            const std::vector<Port>& out, std::vector<std::vector<float>>& buffers) {
    Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<Ort::Value> values;
    std::vector<const char*> in_names;
    std::vector<const char*> out_names;
    for (size_t i = 0; i < in.size(); ++i) {
        values.push_back(Ort::Value::CreateTensor<float>(mem, buffers[i].data(), buffers[i].size(),
                                                         in[i].shape.data(), in[i].shape.size()));
        in_names.push_back(in[i].name.c_str());
    }
    for (const Port& p : out) out_names.push_back(p.name.c_str());
    return session.Run(Ort::RunOptions{nullptr}, in_names.data(), values.data(), values.size(),
                       out_names.data(), out_names.size());
}

int usage() {
    std::fprintf(stderr, "usage: ort_runner bench MODEL THREADS RUNS | serve MODEL THREADS\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return usage();
    const std::string mode = argv[1];
    const int threads = std::atoi(argv[3]);
    Ort::Env env(ORT_LOGGING_LEVEL_FATAL, "ort_runner");
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(threads);
    options.SetInterOpNumThreads(1);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    // A sixth argument names a file prefix for the runtime's per-node profile (bench mode).
    if (mode == "bench" && argc > 5) options.EnableProfiling(argv[5]);
    Ort::Session session(env, argv[2], options);
    const std::vector<Port> in = ports(session, true);
    const std::vector<Port> out = ports(session, false);
    std::vector<std::vector<float>> buffers;
    for (const Port& p : in) buffers.emplace_back(p.count, 0.0f);

    if (mode == "bench") {
        if (argc < 5) return usage();
        const int runs = std::atoi(argv[4]);
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> uni(0.0f, 1.0f);
        for (size_t i = 0; i < in.size(); ++i)
            for (float& v : buffers[i]) v = in[i].name == "timestep" ? 0.5f : uni(rng);
        for (int i = 0; i < 5; ++i) run(session, in, out, buffers);
        std::vector<double> ms;
        for (int i = 0; i < runs; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            run(session, in, out, buffers);
            const auto t1 = std::chrono::steady_clock::now();
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        const double median = runs % 2 ? sorted[runs / 2]
                                       : 0.5 * (sorted[runs / 2 - 1] + sorted[runs / 2]);
        double mean = 0.0;
        for (double v : ms) mean += v / runs;
        std::printf("median_ms=%.3f mean_ms=%.3f min_ms=%.3f\n", median, mean, sorted.front());
        return 0;
    }
    if (mode == "serve") {
        for (;;) {
            for (size_t i = 0; i < in.size(); ++i) {
                const size_t got = std::fread(buffers[i].data(), sizeof(float), buffers[i].size(), stdin);
                if (got == 0 && i == 0) return 0;
                if (got != buffers[i].size()) {
                    std::fprintf(stderr, "ort_runner: short input for %s\n", in[i].name.c_str());
                    return 1;
                }
            }
            std::vector<Ort::Value> results = run(session, in, out, buffers);
            for (Ort::Value& v : results) {
                const size_t n = v.GetTensorTypeAndShapeInfo().GetElementCount();
                std::fwrite(v.GetTensorData<float>(), sizeof(float), n, stdout);
            }
            std::fflush(stdout);
        }
    }
    return usage();
}
