// SPDX-License-Identifier: GPL-3.0-or-later
/* qex_turbo_core: the per-pixel work of the frame pipeline in 256-bit vector arithmetic.
 *
 * The library is loaded at run time by path and its ten exports are bound by name; nothing
 * links against it. Every buffer is the caller's, densely packed, with no alignment asked of it;
 * the only object the library allocates is the TurboContext, released by turbo_cleanup.
 *
 * Kernels take the context handle first and height before width, except fast_dedup, which takes
 * no handle and width before height. No kernel validates its arguments: buffer sizes, non-null
 * pointers and matching dimensions are the caller's duty.
 *
 * Threads: fast_preprocess, fast_postprocess, fast_postprocess_phases and fast_dedup touch only their arguments and may
 * run on any number of threads at once. fast_warp writes the context's two warp buffers: at most
 * one fast_warp per context at a time, and turbo_cleanup must not overlap any call using it.
 * fast_warp_full may run on any number of threads at once, with or without a context. Given a
 * context, one call at a time uses the context's scratch memory and its helper thread (started
 * at the first two-thread call, ended by turbo_cleanup); a call without one, or while another call
 * uses the context's, allocates its memory and starts its thread for the call alone.
 * turbo_cleanup must not overlap any call using the context.
 */
#ifndef QEX_TURBO_CORE_H
#define QEX_TURBO_CORE_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(QEX_TURBO_BUILDING)
#    define QEX_TURBO_API __declspec(dllexport)
#  else
#    define QEX_TURBO_API __declspec(dllimport)
#  endif
#else
#  define QEX_TURBO_API __attribute__((visibility("default")))
#endif

/* The flow model's size, the flow size a context gets when it is given none. The one place this
 * size is written: the C++ side's FLOW_W and FLOW_H are these. */
#define QEX_TURBO_DEFAULT_FLOW_W 320
#define QEX_TURBO_DEFAULT_FLOW_H 192

#ifdef __cplusplus
extern "C" {
#endif

/* Scratch record of one pipeline. Warp buffers hold, per pixel in row-major order, three floats
 * (blue, green, red), neither rounded nor clamped. Every buffer is 32-byte aligned. */
typedef struct TurboContext {
    float* frame_buf0;  /* frame_w x frame_h x 3 floats; reserved, no kernel uses it */
    float* frame_buf1;  /* the same size; reserved */
    float* warp_buf0;   /* flow_w x flow_h x 3 floats; warped frame 0 during fast_warp */
    float* warp_buf1;   /* the same size; warped frame 1 during fast_warp */
    float* spare_buf;   /* a third flow-size buffer; reserved */
    int32_t frame_w;    /* as passed */
    int32_t frame_h;    /* as passed */
    int32_t flow_w;     /* as passed; 320 when 0 or less */
    int32_t flow_h;     /* as passed; 192 when 0 or less */
    void* warp_full_state; /* fast_warp_full's scratch memory and helper thread; the library's own */
} TurboContext;

/* A new context, or NULL when its memory cannot be allocated (what was allocated is released).
 * A flow size of 0 or less stands for 320 x 192. */
QEX_TURBO_API TurboContext* turbo_init(int frame_w, int frame_h, int flow_w, int flow_h);

/* Releases the context and its buffers; NULL is ignored. */
QEX_TURBO_API void turbo_cleanup(TurboContext* ctx);

/* Static text "4.0.0". */
QEX_TURBO_API const char* turbo_version(void);

/* BGR bytes (h x w x 3) -> planar red, green, blue floats (3 x h x w), each sample / 255.
 * The handle is not used and may be anything, NULL included. */
QEX_TURBO_API void fast_preprocess(TurboContext* ctx, const uint8_t* src, float* dst, int h, int w);

/* Planar red, green, blue floats (3 x h x w) -> BGR bytes (h x w x 3): clamp to [0, 1] (NaN
 * gives 0), x 255, round to nearest with an exact half to the even byte, whatever the thread's
 * rounding mode. The handle is not used and may be anything, NULL included. */
QEX_TURBO_API void fast_postprocess(TurboContext* ctx, const float* src, uint8_t* dst, int h, int w);

/* The upscaler's phase planes (12 x h x w floats; plane c * 4 + dy * 2 + dx holds colour c, red,
 * green, blue, of output pixel (2y + dy, 2x + dx)) -> BGR bytes (2h x 2w x 3): the pixel shuffle
 * (DepthToSpace, block 2, CRD order) and the conversion of fast_postprocess in one pass, giving
 * exactly the bytes fast_postprocess gives for the shuffled 3 x 2h x 2w planes. The handle is not
 * used and may be anything, NULL included. */
QEX_TURBO_API void fast_postprocess_phases(TurboContext* ctx, const float* src, uint8_t* dst, int h, int w);

/* Bilinear warp of lr0 and lr1 (h x w x 3 bytes) along the flow (4 x h x w floats: frame 0's
 * horizontal and vertical displacement, then frame 1's), blended by the mask (h x w floats, the
 * weight of frame 0) into out (h x w x 3 bytes), clamped to [0, 255] and rounded as
 * fast_postprocess rounds. h x w must not exceed the context's flow size. */
QEX_TURBO_API void fast_warp(TurboContext* ctx, const uint8_t* lr0, const uint8_t* lr1,
                             const float* flow, const float* mask, uint8_t* out, int h, int w);

/* The warp at the frames' own size. frame0 and frame1 are h x w x 3 bytes; flow (4 x flow_h x
 * flow_w floats, planes as in fast_warp) and mask (flow_h x flow_w floats) are enlarged to h x w
 * (bilinear, pixel centres aligned, edges replicated), the horizontal displacements multiplied
 * by w / flow_w and the vertical ones by h / flow_h, then both frames are sampled bilinearly at
 * their displaced positions (clamped to the frame) and blended by the mask into out (h x w x 3
 * bytes): frame0 x m + frame1 x (1 - m), clamped to [0, 255] and rounded as fast_postprocess
 * rounds. Body and tail compute every value alike. threads: 2 splits the rows with a second
 * thread (the context's helper, or one of the call's own), anything else runs on the calling
 * thread. The handle may be NULL.
 * Returns 1, or 0 when its scratch memory cannot be allocated or h x w x 3 leaves 31 bits (out
 * is then incomplete). An empty frame or flow does nothing and returns 1. */
QEX_TURBO_API int fast_warp_full(TurboContext* ctx, const uint8_t* frame0, const uint8_t* frame1,
                                 const float* flow, const float* mask, uint8_t* out, int h, int w,
                                 int flow_h, int flow_w, int threads);

/* fast_warp_full that also writes disagreement (h x w bytes): per pixel, the absolute differences
 * of frame 0's and frame 1's samples summed over the three channels (blue, green, red, in that
 * order, in single precision), clamped to [0, 255] and rounded as fast_postprocess rounds. A
 * NULL disagreement writes nothing there. Same results and status as fast_warp_full. */
QEX_TURBO_API int fast_warp_full_checked(TurboContext* ctx, const uint8_t* frame0, const uint8_t* frame1,
                                         const float* flow, const float* mask, uint8_t* out,
                                         uint8_t* disagreement, int h, int w, int flow_h, int flow_w,
                                         int threads);

/* 1 when fewer than change_fraction of the pixels on a stride x stride grid differ by more than
 * threshold in a channel, else 0 (also when there is nothing to compare). A stride of 0 or less
 * stands for 8; threshold and change fraction are taken as given (a threshold of 0 counts any
 * difference, a fraction of 0 or less or NaN never gives 1). The fraction is compared in double
 * precision. */
QEX_TURBO_API int fast_dedup(const uint8_t* img0, const uint8_t* img1, int w, int h, int stride,
                             int threshold, float change_fraction);

#ifdef __cplusplus
}
#endif

#endif /* QEX_TURBO_CORE_H */
