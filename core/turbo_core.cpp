// SPDX-License-Identifier: GPL-3.0-or-later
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

// The ten exports of the native library, with the signatures it was built with.
struct TurboExports {
    // Takes width before height, for the frame and then for the flow, and returns an opaque handle
    // that goes back in as the first argument of the context-taking calls.
    void* (*turbo_init)(int, int, int, int) = nullptr;
    void (*turbo_cleanup)(void*) = nullptr;
    const char* (*turbo_version)() = nullptr;
    // From here on the two trailing sizes are height, then width, the reverse of turbo_init;
    // fast_dedup is the exception.
    void (*fast_preprocess)(void*, const uint8_t*, float*, int, int) = nullptr;
    void (*fast_postprocess)(void*, const float*, uint8_t*, int, int) = nullptr;
    void (*fast_postprocess_phases)(void*, const float*, uint8_t*, int, int) = nullptr;
    void (*fast_warp)(void*, const uint8_t*, const uint8_t*, const float*, const float*, uint8_t*,
                      int, int) = nullptr;
    // Takes no context, and its sizes are width, then height, followed by stride and threshold.
    int (*fast_dedup)(const uint8_t*, const uint8_t*, int, int, int, int, float) = nullptr;
    // The integers are frame height and width, flow height and width, then the thread count. A
    // result of 1 means success.
    int (*fast_warp_full)(void*, const uint8_t*, const uint8_t*, const float*, const float*, uint8_t*, int,
                          int, int, int, int) = nullptr;
    // As fast_warp_full, with a second output plane of one byte per pixel for the disagreement.
    int (*fast_warp_full_checked)(void*, const uint8_t*, const uint8_t*, const float*, const float*, uint8_t*,
                                  uint8_t*, int, int, int, int, int) = nullptr;
};

namespace {

// Fn is deduced from the slot, so the type declared in TurboExports is the one the address is cast
// to. Nothing compares it with the library's real signature, so a change to an export has to be
// made in the struct too.
template <class Fn>
void bind(const DynamicLibrary& lib, const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(lib.symbol(name));
}

}  // namespace

// The operations on the native library, with its context.
class NativeCore final : public FrameCore {
public:
    // Takes over both objects: the pointers in fn lead into the library that lib holds, so the two
    // have to live together.
    NativeCore(std::unique_ptr<DynamicLibrary> lib, std::unique_ptr<TurboExports> fn)
        : _lib(std::move(lib)), _fn(std::move(fn)) {}
    // The body runs before the members are destroyed, so _lib still holds the library while
    // turbo_cleanup is called.
    ~NativeCore() override { cleanup(); }

    bool available() const override { return true; }
    bool has_context() const { return _ctx != nullptr; }
    int warp_full_threads = DEFAULT_WARP_FULL_THREADS;

    // Can be called again for a new size. The defaults are filled in before turbo_init so that the
    // capacity recorded below is computed from the sizes actually passed.
    void init_context(int w, int h, int flow_w, int flow_h) override {
        cleanup();  // a second context replaces the first instead of leaking it
        // A non-positive flow size stands for the default one, here as in the library.
        if (flow_w <= 0) flow_w = FLOW_W;
        if (flow_h <= 0) flow_h = FLOW_H;
        _ctx = _fn->turbo_init(w, h, flow_w, flow_h);
        // Widened before multiplying, so large sizes cannot overflow int. warp compares its flow
        // against this product.
        _ctx_flow_pixels = _ctx == nullptr ? 0 : int64_t{flow_w} * flow_h;
    }

    // Can be repeated, since the handle is cleared after its release. The recorded capacity may
    // stay as it was, because warp reads it only after finding a live context.
    void cleanup() override {
        if (_ctx != nullptr) {
            _fn->turbo_cleanup(_ctx);
            _ctx = nullptr;
        }
    }

    RgbTensor preprocess(const cv::Mat& image) override {
        // The kernel receives a pointer and two sizes but no row step, so the rows must lie
        // directly one after another. The local Mat also keeps those pixels alive during the call.
        const cv::Mat src = continuous_bgr(image);
        RgbTensor tensor = Tensor::uninitialized({1, 3, src.rows, src.cols});
        _fn->fast_preprocess(_ctx, src.ptr<uint8_t>(), tensor.data(), src.rows, src.cols);
        return tensor;
    }

    cv::Mat postprocess(const Tensor& tensor) override {
        const PlaneView view = planes_of(tensor);  // batch item 0 starts at the first element
        // The kernel is not told the channel count, so a tensor with other than three planes has
        // to be stopped here.
        CV_Assert(view.channels == 3);
        const int h = static_cast<int>(view.height);
        const int w = static_cast<int>(view.width);
        cv::Mat image(h, w, CV_8UC3);
        _fn->fast_postprocess(_ctx, view.data, image.ptr<uint8_t>(), h, w);
        return image;
    }

    // Each output pixel block of 2 x 2 takes its 4 x 3 values from one position of the 12 planes.
    // The kernel is given the size of the planes, not of the picture: planes of 270 x 480 fill an
    // image of 540 x 960.
    cv::Mat postprocess_phases(const Tensor& phases) override {
        const PlaneView view = planes_of(phases);  // batch item 0 starts at the first element
        if (view.channels != 12) throw std::invalid_argument("postprocess_phases: 12 phase planes are needed");
        const int h = static_cast<int>(view.height);
        const int w = static_cast<int>(view.width);
        cv::Mat image(2 * h, 2 * w, CV_8UC3);
        _fn->fast_postprocess_phases(_ctx, view.data, image.ptr<uint8_t>(), h, w);
        return image;
    }

    // Warps at the flow's own size and enlarges or reduces the result afterwards if output_size
    // differs.
    cv::Mat warp(const cv::Mat& lr0, const cv::Mat& lr1, const FlowField& flow, const BlendMask& mask,
                 cv::Size output_size) override {
        // Without a live context the kernel would be handed a null scratch record.
        if (_ctx == nullptr) return reference_warp(lr0, lr1, flow, mask, output_size);
        // One height and width describe both frames, the flow and the mask to the kernel, so they
        // are checked to agree before any pointer is passed.
        const cv::Size size = checked_warp_size(lr0, lr1, flow, mask);
        const int h = size.height;
        const int w = size.width;
        // Only the pixel count is compared, not the shape: a context made for a 480 x 270 flow
        // holds 129600 pixels, so 270 x 480 passes while 480 x 271, with 130080, is refused.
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

    cv::Mat warp_full(const cv::Mat& frame0, const cv::Mat& frame1, const FlowField& flow,
                      const BlendMask& mask) override {
        // Frame and flow sizes are passed separately, so the flow may be coarser than the frames.
        // Unlike warp, this does not require a live context and passes a null one on.
        const cv::Size flow_size = checked_warp_full_size(frame0, frame1, flow, mask);
        const cv::Mat a = continuous_bgr(frame0);
        const cv::Mat b = continuous_bgr(frame1);
        cv::Mat out(a.rows, a.cols, CV_8UC3);
        // The kernel uses the context's scratch memory and helper thread.
        if (_fn->fast_warp_full(_ctx, a.ptr<uint8_t>(), b.ptr<uint8_t>(), flow.data(), mask.data(),
                                out.ptr<uint8_t>(), a.rows, a.cols, flow_size.height, flow_size.width,
                                warp_full_threads) != 1)
            throw std::bad_alloc();  // its scratch rows could not be allocated
        return out;
    }

    cv::Mat warp_full_checked(const cv::Mat& frame0, const cv::Mat& frame1, const FlowField& flow,
                              const BlendMask& mask, cv::Mat& disagreement) override {
        const cv::Size flow_size = checked_warp_full_size(frame0, frame1, flow, mask);
        const cv::Mat a = continuous_bgr(frame0);
        const cv::Mat b = continuous_bgr(frame1);
        cv::Mat out(a.rows, a.cols, CV_8UC3);
        // Sized like the frame, not the flow, as the kernel writes one byte for each output pixel.
        disagreement.create(a.rows, a.cols, CV_8UC1);
        if (_fn->fast_warp_full_checked(_ctx, a.ptr<uint8_t>(), b.ptr<uint8_t>(), flow.data(), mask.data(),
                                        out.ptr<uint8_t>(), disagreement.ptr<uint8_t>(), a.rows, a.cols,
                                        flow_size.height, flow_size.width, warp_full_threads) != 1)
            throw std::bad_alloc();
        return out;
    }

    bool is_duplicate(const cv::Mat& img0, const cv::Mat& img1, int stride, int threshold,
                      double change_fraction) override {
        // Only one size reaches the kernel, so a smaller second image would be read past its end.
        CV_Assert(img0.size == img1.size);
        const cv::Mat a = continuous_bgr(img0);
        const cv::Mat b = continuous_bgr(img1);
        // Columns go before rows here, unlike in the other kernels. The fraction is narrowed to
        // the float the export takes.
        return _fn->fast_dedup(a.ptr<uint8_t>(), b.ptr<uint8_t>(), a.cols, a.rows, stride, threshold,
                               static_cast<float>(change_fraction)) == 1;
    }

private:
    std::unique_ptr<DynamicLibrary> _lib;
    std::unique_ptr<TurboExports> _fn;
    // Null until init_context succeeds and again after cleanup.
    void* _ctx = nullptr;
    int64_t _ctx_flow_pixels = 0;  // capacity of the context's warp buffers
};

// Tries to set up the native core and reports the outcome to out. Each way of failing leaves
// _native null, which is what available() and has_context() test.
TurboCore::TurboCore(std::optional<std::string> dll_path, std::ostream& out) {
    if (dll_path) {
        _dll_path = *dll_path;
    } else {
        try {
            _dll_path = (base_directory() / TURBO_LIBRARY_FILE).string();
        } catch (const BaseDirectoryUnknown& e) {
            // Without the program's own directory there is no library of ours to load.
            out << "  [TurboCore] Failed to load DLL: " << e.what() << "\n"
                << "  [TurboCore] Using the array-math fallback.\n";
            return;
        }
    }
    std::error_code ec;
    // With the error code given, a path that cannot be examined counts as not found instead of
    // throwing.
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
        // Library and exports stay in local owners until everything has succeeded, so an exception
        // in between releases them.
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
        bind(*lib, "fast_warp_full_checked", fn->fast_warp_full_checked);
        // The first call into the library, made before the core is installed. The text is copied
        // into _version, which does not depend on the library's memory.
        const char* version = fn->turbo_version();
        if (version == nullptr || version[0] == '\0') throw std::runtime_error("turbo_version returned no text");
        _version = version;
        lib->keep_loaded();
        auto native = std::make_unique<NativeCore>(std::move(lib), std::move(fn));
        // The raw pointer is taken before the move, which leaves the object at the same address.
        // It gives access to members that the FrameCore interface lacks, while _ops owns the
        // object.
        _native = native.get();
        _ops = std::move(native);
        out << "  [TurboCore] Loaded " << _dll_path << " (v" << _version << ")\n";
    } catch (const std::exception& e) {
        // The version may already be stored when a later step throws, and it must read as empty
        // without a native core.
        _version.clear();
        out << "  [TurboCore] Failed to load DLL: " << e.what() << "\n"
            << "  [TurboCore] Using the array-math fallback.\n";
    }
}

TurboCore::~TurboCore() = default;  // the native core releases its context itself

bool TurboCore::has_context() const {
    return _native != nullptr && _native->has_context();
}

// Clamps to 1 or 2: 0 and -3 become 1, 8 becomes 2. The value is kept even without a native core,
// so the getter still reports it.
void TurboCore::set_warp_full_threads(int threads) {
    _warp_full_threads = threads >= 2 ? 2 : 1;
    if (_native != nullptr) _native->warp_full_threads = _warp_full_threads;
}

}  // namespace qex
