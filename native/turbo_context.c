// SPDX-License-Identifier: GPL-3.0-or-later
/* The scratch context, the version query and the library's entry point. */
#include "qex_turbo_core.h"
#include "warp_full_state.h"

#include <stdint.h>
#include <stdlib.h>

#if defined(_WIN32)
#  include <malloc.h>
#  include <windows.h>
#endif

enum {
    BUFFER_ALIGNMENT = 32,
    DEFAULT_FLOW_W = QEX_TURBO_DEFAULT_FLOW_W,
    DEFAULT_FLOW_H = QEX_TURBO_DEFAULT_FLOW_H
};

static const char k_version[] = "4.0.0";

/* A 32-byte aligned, uninitialised buffer of width x height x 3 floats, or NULL when it cannot be
 * allocated.
 *
 * The element count is the 32-bit product width x height x 3, then four bytes per element. A
 * negative count cannot be allocated. A product that does not fit in 32 bits would wrap to a
 * buffer far too small for the frame, so it counts as an allocation failure as well; it is
 * formed in 64 bits to decide this without signed overflow. An empty buffer still gets one
 * aligned block so that every field of a live context points somewhere. */
static float* alloc_plane_buffer(int width, int height) {
    const int64_t pixels = (int64_t)width * (int64_t)height;
    if (pixels < 0 || pixels > INT32_MAX / 3) return NULL;
    size_t bytes = (size_t)(pixels * 3) * sizeof(float);
    /* aligned_alloc wants a size that is a multiple of the alignment. */
    bytes = (bytes + BUFFER_ALIGNMENT - 1) / BUFFER_ALIGNMENT * BUFFER_ALIGNMENT;
    if (bytes == 0) bytes = BUFFER_ALIGNMENT;
#if defined(_WIN32)
    return (float*)_aligned_malloc(bytes, BUFFER_ALIGNMENT);
#else
    return (float*)aligned_alloc(BUFFER_ALIGNMENT, bytes);
#endif
}

static void free_plane_buffer(float* buffer) {
#if defined(_WIN32)
    _aligned_free(buffer);
#else
    free(buffer);
#endif
}

TurboContext* turbo_init(int frame_w, int frame_h, int flow_w, int flow_h) {
    TurboContext* ctx = (TurboContext*)calloc(1, sizeof(TurboContext));
    if (ctx == NULL) return NULL;
    ctx->frame_w = frame_w;
    ctx->frame_h = frame_h;
    ctx->flow_w = flow_w > 0 ? flow_w : DEFAULT_FLOW_W;
    ctx->flow_h = flow_h > 0 ? flow_h : DEFAULT_FLOW_H;

    if ((ctx->frame_buf0 = alloc_plane_buffer(ctx->frame_w, ctx->frame_h)) == NULL ||
        (ctx->frame_buf1 = alloc_plane_buffer(ctx->frame_w, ctx->frame_h)) == NULL ||
        (ctx->warp_buf0 = alloc_plane_buffer(ctx->flow_w, ctx->flow_h)) == NULL ||
        (ctx->warp_buf1 = alloc_plane_buffer(ctx->flow_w, ctx->flow_h)) == NULL ||
        (ctx->spare_buf = alloc_plane_buffer(ctx->flow_w, ctx->flow_h)) == NULL ||
        (ctx->warp_full_state = qex_warp_full_state_new()) == NULL) {
        /* Callers never test the buffers, only the handle: give back a null handle and keep
         * nothing of a half-built context. */
        turbo_cleanup(ctx);
        return NULL;
    }
    return ctx;
}

void turbo_cleanup(TurboContext* ctx) {
    if (ctx == NULL) return;
    if (ctx->frame_buf0 != NULL) free_plane_buffer(ctx->frame_buf0);
    if (ctx->frame_buf1 != NULL) free_plane_buffer(ctx->frame_buf1);
    if (ctx->warp_buf0 != NULL) free_plane_buffer(ctx->warp_buf0);
    if (ctx->warp_buf1 != NULL) free_plane_buffer(ctx->warp_buf1);
    if (ctx->spare_buf != NULL) free_plane_buffer(ctx->spare_buf);
    qex_warp_full_state_release((WarpFullState*)ctx->warp_full_state);
    free(ctx);
}

const char* turbo_version(void) { return k_version; }

/* Entry point. On Windows the library asks not to be told about every thread that starts or
 * ends in the process (it keeps no per-thread state) and reports success for every reason. A
 * shared object on Linux receives no such per-thread notifications, so it needs no entry point. */
#if defined(_WIN32)
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}
#endif
