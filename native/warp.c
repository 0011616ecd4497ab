// SPDX-License-Identifier: GPL-3.0-or-later
/* fast_warp: bilinear warp of two frames along the flow, blended by the mask.
 *
 * Stage 1 samples each frame at its displaced positions into the context's warp buffers (three
 * unrounded floats per pixel, blue, green, red). Stage 2 blends the two buffers by the mask and
 * rounds into the output. */
#include "qex_turbo_core.h"

#include <string.h>

#include "kernel_common.h"

/* Stage 1 for one frame: dst(y, x) = src bilinearly sampled at (x + dx(y, x), y + dy(y, x)).
 *
 * The position is clamped to [0, w - 1] x [0, h - 1] (min first, then max, so a NaN ends up 0)
 * and the right and lower neighbours to the last column and row: the same value as bilinear
 * interpolation over a replicated border, but from the exact position. Each channel's value is
 * ((tl * w_tl + tr * w_tr) + bl * w_bl) + br * w_br, every product and sum rounded to single
 * precision on its own.
 *
 * Rows go eight pixels at a time: positions, neighbours and weights in eight lanes, then the
 * samples pixel by pixel with the three channels in lanes. Every lane does the one-pixel
 * arithmetic, so the grouping changes no value. The last w mod 8 pixels of a row, and groups that
 * touch the image's last pixel, take the one-pixel form. */

/* One pixel. */
static inline void sample_pixel(const uint8_t* src, float dx, float dy, float* out, int x, int y, int h, int w) {
    qex_sample_bilinear(src, (float)x + dx, (float)y + dy, h, w, out);
}

/* The three samples at src + offset as four float lanes (blue, green, red, and the next byte,
 * which is ignored). The 4-byte read stays inside the image for every pixel but its last. */
static inline __m128 samples_at(const uint8_t* src, uint32_t offset) {
    int32_t word;
    memcpy(&word, src + offset, sizeof word);
    return _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(word)));
}

static void sample_frame(const uint8_t* src, const float* dx, const float* dy, float* dst, int h, int w) {
    /* Byte offsets fit in 32 bits: a context's flow buffers never hold more than 2^31 - 1 floats. */
    const int32_t last_pixel = (int32_t)(3 * ((ptrdiff_t)h * w - 1));
    const __m256 max_x = _mm256_set1_ps((float)(w - 1));
    const __m256 max_y = _mm256_set1_ps((float)(h - 1));
    const __m256 zero = _mm256_setzero_ps();
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256i width = _mm256_set1_epi32(w);
    const __m256i height = _mm256_set1_epi32(h);
    const __m256i pixel_bytes = _mm256_set1_epi32(3);
    const __m256i row_bytes = _mm256_set1_epi32(3 * w);
    const __m256i last = _mm256_set1_epi32(last_pixel);
    const __m256i ones = _mm256_set1_epi32(1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    /* Per group of eight pixels: the byte offsets of the four neighbours and their weights. */
    _Alignas(32) uint32_t at[4 * 8];
    _Alignas(32) float weight[4][8];

    for (int y = 0; y < h; ++y) {
        const ptrdiff_t row = (ptrdiff_t)y * w;
        const __m256 row_y = _mm256_set1_ps((float)y);
        int x = 0;
        for (; x + 8 <= w; x += 8) {
            const ptrdiff_t i = row + x;
            /* Positions, neighbours and weights of eight pixels, lane by lane. min(limit, s)
             * keeps a NaN s, and max(s, 0) then turns it into 0. */
            const __m256 column_x = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(x), lanes));
            const __m256 sx = _mm256_max_ps(_mm256_min_ps(max_x, _mm256_add_ps(column_x, _mm256_loadu_ps(dx + i))), zero);
            const __m256 sy = _mm256_max_ps(_mm256_min_ps(max_y, _mm256_add_ps(row_y, _mm256_loadu_ps(dy + i))), zero);
            const __m256i x0 = _mm256_cvttps_epi32(sx);
            const __m256i y0 = _mm256_cvttps_epi32(sy);
            const __m256 fx = _mm256_sub_ps(sx, _mm256_cvtepi32_ps(x0));
            const __m256 fy = _mm256_sub_ps(sy, _mm256_cvtepi32_ps(y0));
            const __m256i step_x = _mm256_and_si256(_mm256_cmpgt_epi32(width, _mm256_add_epi32(x0, ones)), pixel_bytes);
            const __m256i step_y = _mm256_and_si256(_mm256_cmpgt_epi32(height, _mm256_add_epi32(y0, ones)), row_bytes);
            const __m256i at_tl = _mm256_mullo_epi32(_mm256_add_epi32(_mm256_mullo_epi32(y0, width), x0), pixel_bytes);
            const __m256i at_bl = _mm256_add_epi32(at_tl, step_y);
            const __m256i at_br = _mm256_add_epi32(at_bl, step_x);
            const __m256 gx = _mm256_sub_ps(one, fx);
            const __m256 gy = _mm256_sub_ps(one, fy);
            _mm256_store_si256((__m256i*)(at + 0), at_tl);
            _mm256_store_si256((__m256i*)(at + 8), _mm256_add_epi32(at_tl, step_x));
            _mm256_store_si256((__m256i*)(at + 16), at_bl);
            _mm256_store_si256((__m256i*)(at + 24), at_br);
            _mm256_store_ps(weight[0], _mm256_mul_ps(gy, gx));
            _mm256_store_ps(weight[1], _mm256_mul_ps(gy, fx));
            _mm256_store_ps(weight[2], _mm256_mul_ps(fy, gx));
            _mm256_store_ps(weight[3], _mm256_mul_ps(fy, fx));

            /* A group that reads the image's last pixel (its 4-byte word would reach past the
             * image) goes pixel by pixel. */
            if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(at_br, last)) != 0) {
                for (int k = 0; k < 8; ++k) sample_pixel(src, dx[i + k], dy[i + k], dst + 3 * (i + k), x + k, y, h, w);
                continue;
            }
            /* The sampling itself, one pixel at a time with its three channels in four lanes.
             * The offsets are read back through memory: moving them lane by lane out of a
             * vector register costs more than the loads. */
            const volatile uint32_t* offset = at;
            float* out = dst + 3 * i;
            for (int k = 0; k < 8; ++k) {
                const __m128 top = _mm_add_ps(_mm_mul_ps(samples_at(src, offset[0 + k]), _mm_broadcast_ss(&weight[0][k])),
                                              _mm_mul_ps(samples_at(src, offset[8 + k]), _mm_broadcast_ss(&weight[1][k])));
                const __m128 value =
                    _mm_add_ps(_mm_add_ps(top, _mm_mul_ps(samples_at(src, offset[16 + k]), _mm_broadcast_ss(&weight[2][k]))),
                               _mm_mul_ps(samples_at(src, offset[24 + k]), _mm_broadcast_ss(&weight[3][k])));
                if (k < 7) {
                    /* The fourth lane lands on the next pixel's first float, written next. */
                    _mm_storeu_ps(out + 3 * k, value);
                } else {
                    _mm_storel_pi((__m64*)(out + 3 * k), value);
                    _mm_store_ss(out + 3 * k + 2, _mm_movehl_ps(value, value));
                }
            }
        }
        for (; x < w; ++x) {
            const ptrdiff_t i = row + x;
            sample_pixel(src, dx[i], dy[i], dst + 3 * i, x, y, h, w);
        }
    }
}

/* Stage 2: out = warp1 x (1 - m) + warp0 x m per channel, clamped to [0, 255] and rounded to
 * nearest, ties to even.
 *
 * The vector body takes eight pixels (24 interleaved samples) per step, pixels 0-3 in the lower
 * 128-bit half of each register and pixels 4-7 in the upper one, so that each mask value reaches
 * its three samples with shuffles inside a half. */
static void blend_frames(const float* warp0, const float* warp1, const float* mask, uint8_t* out,
                         ptrdiff_t n) {
    const ptrdiff_t body = qex_body_count(n);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 max_sample = _mm256_set1_ps(255.0f);
    /* After the packs each half holds its four pixels' 12 bytes first; close the gap. */
    const __m256i compact = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);

    ptrdiff_t i = 0;
    for (; i < body; i += 8) {
        const __m256 m = _mm256_loadu_ps(mask + i);
        /* Samples 0-3 | 12-15, 4-7 | 16-19, 8-11 | 20-23 and their pixels' weights. */
        const __m256 weight0[3] = {_mm256_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 0, 0)),
                                   _mm256_shuffle_ps(m, m, _MM_SHUFFLE(2, 2, 1, 1)),
                                   _mm256_shuffle_ps(m, m, _MM_SHUFFLE(3, 3, 3, 2))};
        const float* a = warp0 + 3 * i;
        const float* b = warp1 + 3 * i;
        __m256i v[3];
        for (int k = 0; k < 3; ++k) {
            const __m256 a_k = _mm256_loadu2_m128(a + 12 + 4 * k, a + 4 * k);
            const __m256 b_k = _mm256_loadu2_m128(b + 12 + 4 * k, b + 4 * k);
            const __m256 weight1 = _mm256_sub_ps(one, weight0[k]);
            const __m256 blended = _mm256_add_ps(_mm256_mul_ps(b_k, weight1), _mm256_mul_ps(a_k, weight0[k]));
            v[k] = qex_round_vector(qex_clamp_vector(blended, max_sample));
        }
        const __m256i words01 = _mm256_packus_epi32(v[0], v[1]);
        const __m256i words22 = _mm256_packus_epi32(v[2], v[2]);
        const __m256i bytes = _mm256_packus_epi16(words01, words22);
        qex_store24(out + 3 * i, _mm256_permutevar8x32_epi32(bytes, compact));
    }
    /* Tail: the same blend, clamp and rounding one pixel at a time. */
    for (; i < n; ++i) {
        const float m = mask[i];
        const float m1 = 1.0f - m;
        for (int c = 0; c < 3; ++c) {
            const float blended = warp1[3 * i + c] * m1 + warp0[3 * i + c] * m;
            out[3 * i + c] = qex_round_scalar(qex_clamp_scalar(blended, 255.0f));
        }
    }
}

void fast_warp(TurboContext* ctx, const uint8_t* lr0, const uint8_t* lr1, const float* flow,
               const float* mask, uint8_t* out, int h, int w) {
    const ptrdiff_t n = qex_pixel_count(h, w);
    if (n == 0) return;
    sample_frame(lr0, flow, flow + n, ctx->warp_buf0, h, w);
    sample_frame(lr1, flow + 2 * n, flow + 3 * n, ctx->warp_buf1, h, w);
    blend_frames(ctx->warp_buf0, ctx->warp_buf1, mask, out, n);
}
