// SPDX-License-Identifier: GPL-3.0-or-later
/* Helpers shared by the kernels of qex_turbo_core (internal, not installed).
 *
 * The kernels share one loop structure: a vector body over groups of eight pixels while at least
 * eight remain, then a scalar tail for the last n mod 8 pixels. Every float -> byte conversion,
 * on the body and on the tail alike, rounds to the nearest integer with an exact half going to
 * the even neighbour, whatever rounding mode the calling thread has set: no truncation bias
 * (which darkens every picture by half a level on average) and no bias at exact halves either,
 * which a blend at mask 0.5 of two samples whose sum is odd hits on half of its values.
 */
#ifndef QEX_TURBO_KERNEL_COMMON_H
#define QEX_TURBO_KERNEL_COMMON_H

#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

/* Pixels in an h x w image. A dimension of 0 or less means no pixels. The product is formed in
 * 64 bits, so sizes whose product leaves 32 bits (no such buffer exists in the system) are not
 * undefined behaviour. */
static inline ptrdiff_t qex_pixel_count(int h, int w) {
    if (h <= 0 || w <= 0) return 0;
    return (ptrdiff_t)h * (ptrdiff_t)w;
}

/* Pixels handled by the vector body: the largest multiple of eight not above n. */
static inline ptrdiff_t qex_body_count(ptrdiff_t n) { return n - n % 8; }

/* Clamp to [0, hi] with a NaN becoming 0 (scalar tail). */
static inline float qex_clamp_scalar(float v, float hi) {
    if (!(v >= 0.0f)) v = 0.0f; /* negative or NaN */
    if (v > hi) v = hi;
    return v;
}

/* A value already within [0, 255] to the nearest byte, an exact half to the even one (scalar). */
static inline uint8_t qex_round_scalar(float v) {
    const __m128 rounded = _mm_round_ss(_mm_setzero_ps(), _mm_set_ss(v), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    return (uint8_t)_mm_cvttss_si32(rounded);
}

/* Clamp eight lanes to [0, hi]; max returns its second operand when the first is NaN, so a NaN
 * lane becomes 0 (vector body). */
static inline __m256 qex_clamp_vector(__m256 v, __m256 hi) {
    return _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), hi);
}

/* Eight lanes to the nearest integer, an exact half to the even one, as qex_round_scalar: the
 * rounding is explicit, so the thread's rounding mode does not matter (vector body). */
static inline __m256i qex_round_vector(__m256 v) {
    return _mm256_cvttps_epi32(_mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

/* One pixel of an h x w x 3 byte image sampled bilinearly at (sx, sy) into out[0..2] (blue,
 * green, red). The position is clamped to [0, w - 1] x [0, h - 1] (min first, then max, so a NaN
 * ends up 0) and the right and lower neighbours to the last column and row. Each channel's value
 * is ((tl * w_tl + tr * w_tr) + bl * w_bl) + br * w_br, every product and sum rounded to single
 * precision on its own. */
static inline void qex_sample_bilinear(const uint8_t* src, float sx, float sy, int h, int w, float out[3]) {
    const float max_x = (float)(w - 1);
    const float max_y = (float)(h - 1);
    sx = sx > max_x ? max_x : sx;
    sx = sx > 0.0f ? sx : 0.0f;
    sy = sy > max_y ? max_y : sy;
    sy = sy > 0.0f ? sy : 0.0f;

    /* Both are non-negative, so truncation is the floor. */
    const int x0 = (int)sx;
    const int y0 = (int)sy;
    const float fx = sx - (float)x0;
    const float fy = sy - (float)y0;
    const ptrdiff_t step_x = x0 + 1 < w ? 3 : 0;
    const ptrdiff_t step_y = y0 + 1 < h ? (ptrdiff_t)w * 3 : 0;

    const float w_tl = (1.0f - fy) * (1.0f - fx);
    const float w_tr = (1.0f - fy) * fx;
    const float w_bl = fy * (1.0f - fx);
    const float w_br = fy * fx;

    const uint8_t* tl = src + ((ptrdiff_t)y0 * w + x0) * 3;
    const uint8_t* tr = tl + step_x;
    const uint8_t* bl = tl + step_y;
    const uint8_t* br = bl + step_x;
    for (int c = 0; c < 3; ++c) {
        out[c] = (((float)tl[c] * w_tl + (float)tr[c] * w_tr) + (float)bl[c] * w_bl) + (float)br[c] * w_br;
    }
}

/* Store the low 24 bytes of v at dst (unaligned, without touching the 8 bytes after them). */
static inline void qex_store24(uint8_t* dst, __m256i v) {
    _mm_storeu_si128((__m128i*)dst, _mm256_castsi256_si128(v));
    _mm_storel_epi64((__m128i*)(dst + 16), _mm256_extracti128_si256(v, 1));
}

/* Eight pixels of red, green and blue floats -> 24 BGR bytes at dst: clamp to [0, 1] (NaN becomes
 * 0), x 255, round to nearest, ties to even (vector body of the 8-bit conversions). */
static inline void qex_store_bgr8(uint8_t* dst, __m256 red, __m256 green, __m256 blue) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 scale = _mm256_set1_ps(255.0f);
    /* After the two packs each 128-bit lane holds four pixels as b0-3 g0-3 r0-3 and four spare
     * bytes; this shuffle interleaves them to b g r per pixel (12 bytes per lane) ... */
    const __m256i interleave = _mm256_setr_epi8(0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1,
                                                0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1);
    /* ... and this one closes the gap between the lanes, leaving 24 bytes at the bottom. */
    const __m256i compact = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    const __m256i r = qex_round_vector(_mm256_mul_ps(qex_clamp_vector(red, one), scale));
    const __m256i g = qex_round_vector(_mm256_mul_ps(qex_clamp_vector(green, one), scale));
    const __m256i b = qex_round_vector(_mm256_mul_ps(qex_clamp_vector(blue, one), scale));
    const __m256i bg = _mm256_packus_epi32(b, g);                     /* b0-3 g0-3 | b4-7 g4-7 */
    const __m256i r0 = _mm256_packus_epi32(r, _mm256_setzero_si256()); /* r0-3 0    | r4-7 0    */
    const __m256i bytes = _mm256_packus_epi16(bg, r0);
    qex_store24(dst, _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(bytes, interleave), compact));
}

#endif /* QEX_TURBO_KERNEL_COMMON_H */
