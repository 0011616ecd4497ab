// SPDX-License-Identifier: GPL-3.0-or-later
/* fast_postprocess: planar red, green, blue floats (3 x h x w) -> BGR bytes (h x w x 3).
 * fast_postprocess_phases: the upscaler's 12 phase planes (12 x h x w) -> BGR bytes (2h x 2w x 3),
 * the pixel shuffle and the same conversion in one pass. */
#include "qex_turbo_core.h"

#include "kernel_common.h"

void fast_postprocess(TurboContext* ctx, const float* src, uint8_t* dst, int h, int w) {
    (void)ctx;
    const ptrdiff_t n = qex_pixel_count(h, w);
    const ptrdiff_t body = qex_body_count(n);
    const float* red = src;
    const float* green = src + n;
    const float* blue = src + 2 * n;

    ptrdiff_t i = 0;
    for (; i < body; i += 8)
        qex_store_bgr8(dst + 3 * i, _mm256_loadu_ps(red + i), _mm256_loadu_ps(green + i), _mm256_loadu_ps(blue + i));
    /* Tail: the same clamp, scale and rounding one value at a time. */
    for (; i < n; ++i) {
        dst[3 * i + 0] = qex_round_scalar(qex_clamp_scalar(blue[i], 1.0f) * 255.0f);
        dst[3 * i + 1] = qex_round_scalar(qex_clamp_scalar(green[i], 1.0f) * 255.0f);
        dst[3 * i + 2] = qex_round_scalar(qex_clamp_scalar(red[i], 1.0f) * 255.0f);
    }
}

/* One sample of the phase conversion outside the vector body, as fast_postprocess converts it. */
static inline uint8_t phase_sample(float v) { return qex_round_scalar(qex_clamp_scalar(v, 1.0f) * 255.0f); }

void fast_postprocess_phases(TurboContext* ctx, const float* src, uint8_t* dst, int h, int w) {
    (void)ctx;
    const ptrdiff_t n = qex_pixel_count(h, w); /* pixels per phase plane */
    if (n == 0) return;
    const ptrdiff_t out_w = 2 * (ptrdiff_t)w;

    for (ptrdiff_t y = 0; y < h; ++y) {
        for (int dy = 0; dy < 2; ++dy) {
            const ptrdiff_t first = (2 * y + dy) * out_w; /* index of this output row's pixel 0 */
            uint8_t* out = dst + 3 * first;
            /* Plane c * 4 + dy * 2 + dx holds colour c (red, green, blue) of output pixel
             * (2y + dy, 2x + dx), read at (y, x). */
            const float* p[3][2];
            for (int c = 0; c < 3; ++c)
                for (int dx = 0; dx < 2; ++dx) p[c][dx] = src + (ptrdiff_t)(c * 4 + dy * 2 + dx) * n + y * w;

            /* Vector body: eight input columns make sixteen output pixels. Loads stay within the
             * row. */
            ptrdiff_t x = 0;
            for (; x + 8 <= w; x += 8) {
                __m256 lo[3], hi[3];
                for (int c = 0; c < 3; ++c) {
                    const __m256 even = _mm256_loadu_ps(p[c][0] + x); /* output columns 2x      */
                    const __m256 odd = _mm256_loadu_ps(p[c][1] + x);  /* output columns 2x + 1  */
                    const __m256 a = _mm256_unpacklo_ps(even, odd);    /* e0 o0 e1 o1 | e4 o4 e5 o5 */
                    const __m256 b = _mm256_unpackhi_ps(even, odd);    /* e2 o2 e3 o3 | e6 o6 e7 o7 */
                    lo[c] = _mm256_permute2f128_ps(a, b, 0x20);        /* pixels 2x .. 2x + 7       */
                    hi[c] = _mm256_permute2f128_ps(a, b, 0x31);        /* pixels 2x + 8 .. 2x + 15  */
                }
                qex_store_bgr8(out + 3 * (2 * x), lo[0], lo[1], lo[2]);
                qex_store_bgr8(out + 3 * (2 * x + 8), hi[0], hi[1], hi[2]);
            }
            for (; x < w; ++x) {
                for (int dx = 0; dx < 2; ++dx) {
                    const ptrdiff_t o = 2 * x + dx;
                    out[3 * o + 0] = phase_sample(p[2][dx][x]);
                    out[3 * o + 1] = phase_sample(p[1][dx][x]);
                    out[3 * o + 2] = phase_sample(p[0][dx][x]);
                }
            }
        }
    }
}
