// SPDX-License-Identifier: GPL-3.0-or-later
// The real native library, loaded from the base directory the way the program loads it, with its
// nine exports bound by name; and the random inputs the kernel tests are made of.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <opencv2/core.hpp>

#include "core/base_dir.hpp"
#include "core/frame_types.hpp"
#include "native/qex_turbo_core.h"
#include "platform/dynamic_library.hpp"

namespace qex::test {

struct NativeExports {
    decltype(&::turbo_init) turbo_init = nullptr;
    decltype(&::turbo_cleanup) turbo_cleanup = nullptr;
    decltype(&::turbo_version) turbo_version = nullptr;
    decltype(&::fast_preprocess) fast_preprocess = nullptr;
    decltype(&::fast_postprocess) fast_postprocess = nullptr;
    decltype(&::fast_warp) fast_warp = nullptr;
    decltype(&::fast_dedup) fast_dedup = nullptr;
    decltype(&::fast_warp_full) fast_warp_full = nullptr;
    decltype(&::fast_warp_full_checked) fast_warp_full_checked = nullptr;
    decltype(&::fast_postprocess_phases) fast_postprocess_phases = nullptr;
};

inline std::string native_library_path() {
    return (base_directory() / TURBO_LIBRARY_FILE).string();
}

// Loaded once per test process and kept, as the program keeps it.
inline const NativeExports& native() {
    static const NativeExports exports = [] {
        static DynamicLibrary lib(native_library_path());
        lib.keep_loaded();
        NativeExports e;
        auto bind = [](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(lib.symbol(name));
        };
        bind(e.turbo_init, "turbo_init");
        bind(e.turbo_cleanup, "turbo_cleanup");
        bind(e.turbo_version, "turbo_version");
        bind(e.fast_preprocess, "fast_preprocess");
        bind(e.fast_postprocess, "fast_postprocess");
        bind(e.fast_warp, "fast_warp");
        bind(e.fast_dedup, "fast_dedup");
        bind(e.fast_warp_full, "fast_warp_full");
        bind(e.fast_warp_full_checked, "fast_warp_full_checked");
        bind(e.fast_postprocess_phases, "fast_postprocess_phases");
        return e;
    }();
    return exports;
}

// A context released at scope exit.
class ScopedContext {
public:
    ScopedContext(int frame_w, int frame_h, int flow_w, int flow_h)
        : _ctx(native().turbo_init(frame_w, frame_h, flow_w, flow_h)) {}
    ~ScopedContext() { native().turbo_cleanup(_ctx); }
    ScopedContext(const ScopedContext&) = delete;
    ScopedContext& operator=(const ScopedContext&) = delete;
    TurboContext* get() const { return _ctx; }
    TurboContext* operator->() const { return _ctx; }

private:
    TurboContext* _ctx;
};

// Inputs drawn as the self-test draws them: image samples uniform in 0..254, tensor values and
// masks uniform in [0, 1), flows standard normal times 2. Seeded, so a failure repeats.
inline cv::Mat random_image(int h, int w, uint64_t seed) {
    cv::Mat m(h, w, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 255);
    return m;
}

inline Tensor random_uniform(std::vector<int64_t> shape, float lo, float hi, uint64_t seed) {
    Tensor t(std::move(shape));
    cv::Mat view(1, static_cast<int>(t.size()), CV_32F, t.data());
    cv::RNG rng(seed);
    rng.fill(view, cv::RNG::UNIFORM, lo, hi);
    return t;
}

inline FlowField random_flow(int h, int w, uint64_t seed) {
    FlowField f({1, 4, h, w});
    cv::Mat view(1, static_cast<int>(f.size()), CV_32F, f.data());
    cv::RNG rng(seed);
    rng.fill(view, cv::RNG::NORMAL, 0.0, 2.0);
    return f;
}

// The float nearest product / 255 whose product with 255 in single precision is exactly
// `product`: for a product of k + 0.5 an exact half, a rounding tie of the 8-bit conversions.
inline float with_product(float product) {
    float v = product / 255.0f;
    while (v * 255.0f < product) v = std::nextafter(v, 2.0f);
    while (v * 255.0f > product) v = std::nextafter(v, -1.0f);
    return v;
}

}  // namespace qex::test
