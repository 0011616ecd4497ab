/* fast_postprocess: planar red, green, blue floats (3 x h x w) -> BGR bytes (h x w x 3). */
#include "qex_turbo_core.h"

#include "kernel_common.h"

void fast_postprocess(TurboContext* ctx, const float* src, uint8_t* dst, int h, int w) {
    (void)ctx;
    const ptrdiff_t n = qex_pixel_count(h, w);
    const ptrdiff_t body = qex_body_count(n);
    const float* red = src;
    const float* green = src + n;
    const float* blue = src + 2 * n;

    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 scale = _mm256_set1_ps(255.0f);
    /* After the two packs each 128-bit lane holds four pixels as b0-3 g0-3 r0-3 and four spare
     * bytes; this shuffle interleaves them to b g r per pixel (12 bytes per lane) ... */
    const __m256i interleave = _mm256_setr_epi8(0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1,
                                                0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1);
    /* ... and this one closes the gap between the lanes, leaving 24 bytes at the bottom. */
    const __m256i compact = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);

    ptrdiff_t i = 0;
    for (; i < body; i += 8) {
        /* Clamp (NaN becomes 0), scale, convert with the current rounding mode. */
        const __m256i r = _mm256_cvtps_epi32(_mm256_mul_ps(qex_clamp_vector(_mm256_loadu_ps(red + i), one), scale));
        const __m256i g = _mm256_cvtps_epi32(_mm256_mul_ps(qex_clamp_vector(_mm256_loadu_ps(green + i), one), scale));
        const __m256i b = _mm256_cvtps_epi32(_mm256_mul_ps(qex_clamp_vector(_mm256_loadu_ps(blue + i), one), scale));
        const __m256i bg = _mm256_packus_epi32(b, g);                     /* b0-3 g0-3 | b4-7 g4-7 */
        const __m256i r0 = _mm256_packus_epi32(r, _mm256_setzero_si256()); /* r0-3 0    | r4-7 0    */
        const __m256i bytes = _mm256_packus_epi16(bg, r0);
        qex_store24(dst + 3 * i, _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(bytes, interleave), compact));
    }
    /* Tail: clamp, scale, round half up. */
    for (; i < n; ++i) {
        dst[3 * i + 0] = qex_round_half_up(qex_clamp_scalar(blue[i], 1.0f) * 255.0f);
        dst[3 * i + 1] = qex_round_half_up(qex_clamp_scalar(green[i], 1.0f) * 255.0f);
        dst[3 * i + 2] = qex_round_half_up(qex_clamp_scalar(red[i], 1.0f) * 255.0f);
    }
}
