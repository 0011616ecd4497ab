/* fast_warp: bilinear warp of two frames along the flow, blended by the mask.
 *
 * Stage 1 samples each frame at its displaced positions into the context's warp buffers (three
 * unrounded floats per pixel, blue, green, red). Stage 2 blends the two buffers by the mask and
 * rounds into the output. */
#include "qex_turbo_core.h"

#include "kernel_common.h"

/* Stage 1 for one frame: dst(y, x) = src bilinearly sampled at (x + dx(y, x), y + dy(y, x)).
 *
 * The position is clamped to [0, w - 1] x [0, h - 1] (min first, then max, so a NaN ends up 0)
 * and the right and lower neighbours to the last column and row: the same value as bilinear
 * interpolation over a replicated border, but from the exact position. */
static void sample_frame(const uint8_t* src, const float* dx, const float* dy, float* dst, int h, int w) {
    const float max_x = (float)(w - 1);
    const float max_y = (float)(h - 1);
    const ptrdiff_t row_bytes = (ptrdiff_t)w * 3;
    for (int y = 0; y < h; ++y) {
        const ptrdiff_t row = (ptrdiff_t)y * w;
        for (int x = 0; x < w; ++x) {
            const ptrdiff_t i = row + x;
            float sx = (float)x + dx[i];
            float sy = (float)y + dy[i];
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
            const ptrdiff_t step_y = y0 + 1 < h ? row_bytes : 0;

            const float w_tl = (1.0f - fy) * (1.0f - fx);
            const float w_tr = (1.0f - fy) * fx;
            const float w_bl = fy * (1.0f - fx);
            const float w_br = fy * fx;

            const uint8_t* tl = src + ((ptrdiff_t)y0 * w + x0) * 3;
            const uint8_t* tr = tl + step_x;
            const uint8_t* bl = tl + step_y;
            const uint8_t* br = bl + step_x;
            float* out = dst + 3 * i;
            for (int c = 0; c < 3; ++c) {
                out[c] = (((float)tl[c] * w_tl + (float)tr[c] * w_tr) + (float)bl[c] * w_bl) +
                         (float)br[c] * w_br;
            }
        }
    }
}

/* Stage 2: out = warp1 x (1 - m) + warp0 x m per channel, clamped to [0, 255] and rounded. */
static void blend_frames(const float* warp0, const float* warp1, const float* mask, uint8_t* out,
                         ptrdiff_t n) {
    const ptrdiff_t body = qex_body_count(n);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 max_sample = _mm256_set1_ps(255.0f);
    /* Spread the eight mask values over the 24 interleaved samples of their pixels. */
    const __m256i spread0 = _mm256_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2);
    const __m256i spread1 = _mm256_setr_epi32(2, 3, 3, 3, 4, 4, 4, 5);
    const __m256i spread2 = _mm256_setr_epi32(5, 5, 6, 6, 6, 7, 7, 7);
    /* The packs leave dwords in the order a0-3 b0-3 c0-3 c0-3 | a4-7 b4-7 c4-7 c4-7. */
    const __m256i restore = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);

    ptrdiff_t i = 0;
    for (; i < body; i += 8) {
        const __m256 m = _mm256_loadu_ps(mask + i);
        const __m256 m1 = _mm256_sub_ps(one, m);
        const float* a = warp0 + 3 * i;
        const float* b = warp1 + 3 * i;
        __m256i v[3];
        for (int k = 0; k < 3; ++k) {
            const __m256i spread = k == 0 ? spread0 : k == 1 ? spread1 : spread2;
            const __m256 weight0 = _mm256_permutevar8x32_ps(m, spread);
            const __m256 weight1 = _mm256_permutevar8x32_ps(m1, spread);
            const __m256 blended = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(b + 8 * k), weight1),
                                                 _mm256_mul_ps(_mm256_loadu_ps(a + 8 * k), weight0));
            v[k] = _mm256_cvtps_epi32(qex_clamp_vector(blended, max_sample));
        }
        const __m256i words01 = _mm256_packus_epi32(v[0], v[1]);
        const __m256i words22 = _mm256_packus_epi32(v[2], v[2]);
        const __m256i bytes = _mm256_packus_epi16(words01, words22);
        qex_store24(out + 3 * i, _mm256_permutevar8x32_epi32(bytes, restore));
    }
    /* Tail: the same blend, clamped and rounded half up. */
    for (; i < n; ++i) {
        const float m = mask[i];
        const float m1 = 1.0f - m;
        for (int c = 0; c < 3; ++c) {
            const float blended = warp1[3 * i + c] * m1 + warp0[3 * i + c] * m;
            out[3 * i + c] = qex_round_half_up(qex_clamp_scalar(blended, 255.0f));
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
