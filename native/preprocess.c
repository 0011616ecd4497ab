// SPDX-License-Identifier: GPL-3.0-or-later
/* fast_preprocess: BGR bytes (h x w x 3) -> planar red, green, blue floats in [0, 1]. */
#include "qex_turbo_core.h"

#include "kernel_common.h"

/* Eight samples of one channel (in the low eight bytes of v) as floats scaled to [0, 1]: each the
 * correctly rounded quotient sample / 255, as the scalar tail and the reference compute it (a
 * multiplication by the float nearest 1/255 would be one unit in the last place off for about
 * half of the 256 values). */
static inline __m256 scale_samples(__m128i v) {
    return _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v)), _mm256_set1_ps(255.0f));
}

void fast_preprocess(TurboContext* ctx, const uint8_t* src, float* dst, int h, int w) {
    (void)ctx;
    const ptrdiff_t n = qex_pixel_count(h, w);
    const ptrdiff_t body = qex_body_count(n);
    float* red = dst;
    float* green = dst + n;
    float* blue = dst + 2 * n;

    /* Eight pixels are 24 bytes: the first 16 and the last 8 are loaded separately so that the
     * last group reads nothing past the image. Each channel's eight bytes are gathered from the
     * two halves with byte shuffles (-1 clears a byte). */
    const __m128i blue_lo = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i blue_hi = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i green_lo = _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i green_hi = _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i red_lo = _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i red_hi = _mm_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, -1, -1, -1, -1, -1, -1, -1, -1);

    ptrdiff_t i = 0;
    for (; i < body; i += 8) {
        const uint8_t* px = src + 3 * i;
        const __m128i lo = _mm_loadu_si128((const __m128i*)px);
        const __m128i hi = _mm_loadl_epi64((const __m128i*)(px + 16));
        const __m128i b = _mm_or_si128(_mm_shuffle_epi8(lo, blue_lo), _mm_shuffle_epi8(hi, blue_hi));
        const __m128i g = _mm_or_si128(_mm_shuffle_epi8(lo, green_lo), _mm_shuffle_epi8(hi, green_hi));
        const __m128i r = _mm_or_si128(_mm_shuffle_epi8(lo, red_lo), _mm_shuffle_epi8(hi, red_hi));
        _mm256_storeu_ps(red + i, scale_samples(r));
        _mm256_storeu_ps(green + i, scale_samples(g));
        _mm256_storeu_ps(blue + i, scale_samples(b));
    }
    /* Tail: the correctly rounded quotient, as the reference computes it. */
    for (; i < n; ++i) {
        red[i] = (float)src[3 * i + 2] / 255.0f;
        green[i] = (float)src[3 * i + 1] / 255.0f;
        blue[i] = (float)src[3 * i + 0] / 255.0f;
    }
}
