#include "core/turbo_core.hpp"

#include <cstdint>
#include <filesystem>
#include <new>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "core/base_dir.hpp"
#include "core/frame_checks.hpp"
#include "core/reference_ops.hpp"
#include "platform/dynamic_library.hpp"
#include "platform/process.hpp"

namespace qex {

// The nine exports of the native library, with the signatures it was built with.
struct TurboExports {
    void* (*turbo_init)(int, int, int, int) = nullptr;
    void (*turbo_cleanup)(void*) = nullptr;
    const char* (*turbo_version)() = nullptr;
    void (*fast_preprocess)(void*, const uint8_t*, float*, int, int) = nullptr;
    void (*fast_postprocess)(void*, const float*, uint8_t*, int, int) = nullptr;
    void (*fast_postprocess_phases)(void*, const float*, uint8_t*, int, int) = nullptr;
    void (*fast_warp)(void*, const uint8_t*, const uint8_t*, const float*, const float*, uint8_t*,
                      int, int) = nullptr;
    int (*fast_dedup)(const uint8_t*, const uint8_t*, int, int, int, int, float) = nullptr;
    int (*fast_warp_full)(void*, const uint8_t*, const uint8_t*, const float*, const float*, uint8_t*, int,
                          int, int, int, int) = nullptr;
};

namespace {

template <class Fn>
void bind(const DynamicLibrary& lib, const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(lib.symbol(name));
}

}  // namespace

TurboCore::TurboCore(std::optional<std::string> dll_path, std::ostream& out)
    : _dll_path(dll_path ? *dll_path : (base_directory() / TURBO_LIBRARY_FILE).string()) {
    std::error_code ec;
    if (!std::filesystem::exists(_dll_path, ec)) {
        out << "  [TurboCore] DLL not found: " << _dll_path << "\n"
            << "  [TurboCore] Run " << TURBO_BUILD_COMMAND
            << " to compile it. Using the array-math fallback.\n";
        return;
    }
    try {
        // The kernels execute AVX2 instructions unconditionally; never load them on a
        // processor that would fault on the first call.
        if (!cpu_supports_avx2()) throw std::runtime_error("this processor does not support AVX2");
        auto lib = std::make_unique<DynamicLibrary>(_dll_path);
        auto fn = std::make_unique<TurboExports>();
        bind(*lib, "turbo_init", fn->turbo_init);
        bind(*lib, "turbo_cleanup", fn->turbo_cleanup);
        bind(*lib, "turbo_version", fn->turbo_version);
        bind(*lib, "fast_preprocess", fn->fast_preprocess);
        bind(*lib, "fast_postprocess", fn->fast_postprocess);
        bind(*lib, "fast_postprocess_phases", fn->fast_postprocess_phases);
        bind(*lib, "fast_warp", fn->fast_warp);
        bind(*lib, "fast_dedup", fn->fast_dedup);
        bind(*lib, "fast_warp_full", fn->fast_warp_full);
        const char* version = fn->turbo_version();
        if (version == nullptr || version[0] == '\0') throw std::runtime_error("turbo_version returned no text");
        _version = version;
        lib->keep_loaded();
        _lib = std::move(lib);
        _fn = std::move(fn);
        _available = true;
        out << "  [TurboCore] Loaded " << _dll_path << " (v" << _version << ")\n";
    } catch (const std::exception& e) {
        out << "  [TurboCore] Failed to load DLL: " << e.what() << "\n"
            << "  [TurboCore] Using the array-math fallback.\n";
    }
}

TurboCore::~TurboCore() {
    cleanup();
}

void TurboCore::init_context(int w, int h, int flow_w, int flow_h) {
    if (!_available) return;
    cleanup();  // a second context replaces the first instead of leaking it
    _ctx = _fn->turbo_init(w, h, flow_w, flow_h);
    // The library replaces a non-positive flow size by 320 x 192.
    _ctx_flow_pixels = _ctx == nullptr ? 0
                                       : int64_t{flow_w > 0 ? flow_w : 320} * (flow_h > 0 ? flow_h : 192);
}

void TurboCore::cleanup() {
    if (_available && _ctx != nullptr) {
        _fn->turbo_cleanup(_ctx);
        _ctx = nullptr;
    }
}

RgbTensor TurboCore::preprocess(const cv::Mat& image) {
    if (!_available) return reference_preprocess(image);
    const cv::Mat src = continuous_bgr(image);
    RgbTensor tensor = Tensor::uninitialized({1, 3, src.rows, src.cols});
    _fn->fast_preprocess(_ctx, src.ptr<uint8_t>(), tensor.data(), src.rows, src.cols);
    return tensor;
}

cv::Mat TurboCore::postprocess(const Tensor& tensor) {
    if (!_available) return reference_postprocess(tensor);
    const PlaneView view = planes_of(tensor);  // batch item 0 starts at the first element
    CV_Assert(view.channels == 3);
    const int h = static_cast<int>(view.height);
    const int w = static_cast<int>(view.width);
    cv::Mat image(h, w, CV_8UC3);
    _fn->fast_postprocess(_ctx, view.data, image.ptr<uint8_t>(), h, w);
    return image;
}

cv::Mat TurboCore::postprocess_phases(const Tensor& phases) {
    if (!_available) return reference_postprocess_phases(phases);
    const PlaneView view = planes_of(phases);  // batch item 0 starts at the first element
    if (view.channels != 12) throw std::invalid_argument("postprocess_phases: 12 phase planes are needed");
    const int h = static_cast<int>(view.height);
    const int w = static_cast<int>(view.width);
    cv::Mat image(2 * h, 2 * w, CV_8UC3);
    _fn->fast_postprocess_phases(_ctx, view.data, image.ptr<uint8_t>(), h, w);
    return image;
}

cv::Mat TurboCore::warp(const cv::Mat& lr0, const cv::Mat& lr1, const FlowField& flow,
                        const BlendMask& mask, cv::Size output_size) {
    // Without a live context the kernel would be handed a null scratch record.
    if (!_available || _ctx == nullptr) return reference_warp(lr0, lr1, flow, mask, output_size);
    const cv::Size size = checked_warp_size(lr0, lr1, flow, mask);
    const int h = size.height;
    const int w = size.width;
    if (int64_t{h} * w > _ctx_flow_pixels)
        throw std::invalid_argument("warp: flow is larger than the native context's flow size");
    const cv::Mat a = continuous_bgr(lr0);
    const cv::Mat b = continuous_bgr(lr1);
    cv::Mat out(h, w, CV_8UC3);
    _fn->fast_warp(_ctx, a.ptr<uint8_t>(), b.ptr<uint8_t>(), flow.data(), mask.data(),
                   out.ptr<uint8_t>(), h, w);
    if (output_size == cv::Size(w, h)) return out;
    cv::Mat resized;
    cv::resize(out, resized, output_size, 0, 0, cv::INTER_CUBIC);
    return resized;
}

cv::Mat TurboCore::warp_full(const cv::Mat& frame0, const cv::Mat& frame1, const FlowField& flow,
                             const BlendMask& mask) {
    if (!_available) return reference_warp_full(frame0, frame1, flow, mask);
    const cv::Size flow_size = checked_warp_full_size(frame0, frame1, flow, mask);
    const cv::Mat a = continuous_bgr(frame0);
    const cv::Mat b = continuous_bgr(frame1);
    cv::Mat out(a.rows, a.cols, CV_8UC3);
    // The kernel keeps no state in the context, so it needs none.
    if (_fn->fast_warp_full(_ctx, a.ptr<uint8_t>(), b.ptr<uint8_t>(), flow.data(), mask.data(),
                            out.ptr<uint8_t>(), a.rows, a.cols, flow_size.height, flow_size.width,
                            _warp_full_threads) != 1)
        throw std::bad_alloc();  // its scratch rows could not be allocated
    return out;
}

bool TurboCore::is_duplicate(const cv::Mat& img0, const cv::Mat& img1, int stride, int threshold,
                             double change_fraction) {
    if (!_available) return reference_dedup(img0, img1, stride, threshold, change_fraction);
    CV_Assert(img0.size == img1.size);
    const cv::Mat a = continuous_bgr(img0);
    const cv::Mat b = continuous_bgr(img1);
    return _fn->fast_dedup(a.ptr<uint8_t>(), b.ptr<uint8_t>(), a.cols, a.rows, stride, threshold,
                           static_cast<float>(change_fraction)) == 1;
}

}  // namespace qex
