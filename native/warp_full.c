// SPDX-License-Identifier: GPL-3.0-or-later
/* fast_warp_full: the warp at the frames' own size, from a flow and mask of a smaller size.
 *
 * For each frame row the flow's four planes and the mask are enlarged to the frame's size
 * (bilinear, half-pixel centres, edges replicated: horizontally first, over the two flow rows
 * that the frame row lies between, then vertically), the displacements are scaled by the size
 * ratio, both frames are sampled bilinearly at their displaced positions and the samples are
 * blended by the enlarged mask, clamped to [0, 255] and rounded to nearest, ties to even.
 *
 * Every value is computed the same way on the vector body and on the scalar tail: each product
 * and sum is rounded to single precision on its own (no fused operations), the same clamps and
 * the same final rounding apply, so the grouping of pixels changes no value.
 *
 * fast_warp_full_checked also writes, per pixel, how far apart the two samples are (the sum of
 * their absolute differences over the channels, clamped to 255 and rounded): where a flow
 * explains a pixel, both frames agree there.
 *
 * Rows may be split between the calling thread and one more; each band of rows has its own
 * scratch memory and writes only its own output rows. Given a context, a call uses the context's
 * state (warp_full_state.h): its scratch memory and axis tables, kept from call to call, and one
 * helper thread that lives as long as the context; a call on a context whose state another call
 * is using, or without a context, allocates its own and starts a thread of its own. */
#include "qex_turbo_core.h"

#include <math.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <threads.h>

#include "kernel_common.h"
#include "warp_full_state.h"

enum { PLANES = 5 /* horizontal and vertical displacement of frame 0, then of frame 1, mask */ };

/* Where one coordinate of the enlarged grid reads the small one: indices of the two neighbours
 * and the weights of each. */
typedef struct {
    int32_t* lo;
    int32_t* hi;
    float* weight_lo; /* 1 - weight_hi */
    float* weight_hi;
} AxisTable;

typedef struct {
    const uint8_t* frame0;
    const uint8_t* frame1;
    const float* flow;
    const float* mask;
    uint8_t* out;
    uint8_t* disagreement; /* h x w bytes, or NULL */
    int h;
    int w;
    int flow_h;
    int flow_w;
    float scale_x;
    float scale_y;
    AxisTable columns; /* w entries */
    AxisTable rows;    /* h entries */
} WarpJob;

typedef struct {
    const WarpJob* job;
    int y_begin;
    int y_end;
    float* scratch; /* 2 x PLANES x w floats */
    int ok;
} Band;

/* Position of pixel i of a grid of `big` pixels on a grid of `small` pixels (centres aligned),
 * clamped to the small grid, as two neighbours and weights. */
static void fill_axis(AxisTable* t, int big, int small) {
    const double ratio = (double)small / (double)big;
    for (int i = 0; i < big; ++i) {
        float pos = (float)(((double)i + 0.5) * ratio - 0.5);
        if (!(pos > 0.0f)) pos = 0.0f;
        if (pos > (float)(small - 1)) pos = (float)(small - 1);
        const int lo = (int)pos;
        t->lo[i] = lo;
        t->hi[i] = lo + 1 < small ? lo + 1 : lo;
        t->weight_hi[i] = pos - (float)lo;
        t->weight_lo[i] = 1.0f - t->weight_hi[i];
    }
}

/* One small row of every plane enlarged horizontally to w values: dst[p * w + x]. */
static void enlarge_row(const WarpJob* job, int flow_row, float* dst) {
    const ptrdiff_t plane_size = (ptrdiff_t)job->flow_h * job->flow_w;
    const int w = job->w;
    const AxisTable* c = &job->columns;
    for (int p = 0; p < PLANES; ++p) {
        const float* src = (p < 4 ? job->flow + p * plane_size : job->mask) + (ptrdiff_t)flow_row * job->flow_w;
        float* row = dst + (ptrdiff_t)p * w;
        int x = 0;
        for (; x + 8 <= w; x += 8) {
            const __m256 a = _mm256_i32gather_ps(src, _mm256_loadu_si256((const __m256i*)(c->lo + x)), 4);
            const __m256 b = _mm256_i32gather_ps(src, _mm256_loadu_si256((const __m256i*)(c->hi + x)), 4);
            _mm256_storeu_ps(row + x, _mm256_add_ps(_mm256_mul_ps(a, _mm256_loadu_ps(c->weight_lo + x)),
                                                    _mm256_mul_ps(b, _mm256_loadu_ps(c->weight_hi + x))));
        }
        for (; x < w; ++x) row[x] = src[c->lo[x]] * c->weight_lo[x] + src[c->hi[x]] * c->weight_hi[x];
    }
}

/* Blend of one pixel's samples, clamped and rounded. */
static inline void blend_one(const float a[3], const float b[3], float m, uint8_t* out) {
    const float m1 = 1.0f - m;
    for (int c = 0; c < 3; ++c) {
        out[c] = qex_round_scalar(qex_clamp_scalar(a[c] * m + b[c] * m1, 255.0f));
    }
}

/* How far apart one pixel's two samples are: |a - b| summed over the channels in that order,
 * clamped to 255 and rounded. */
static inline uint8_t apart_one(const float a[3], const float b[3]) {
    const float d = (fabsf(a[0] - b[0]) + fabsf(a[1] - b[1])) + fabsf(a[2] - b[2]);
    return qex_round_scalar(qex_clamp_scalar(d, 255.0f));
}

/* One pixel from its enlarged displacements d[0..3] and mask value m. */
static inline void warp_one(const WarpJob* job, int x, int y, const float d[4], float m, uint8_t* out) {
    float a[3];
    float b[3];
    qex_sample_bilinear(job->frame0, (float)x + d[0] * job->scale_x, (float)y + d[1] * job->scale_y, job->h, job->w, a);
    qex_sample_bilinear(job->frame1, (float)x + d[2] * job->scale_x, (float)y + d[3] * job->scale_y, job->h, job->w, b);
    blend_one(a, b, m, out);
    if (job->disagreement != NULL) job->disagreement[(ptrdiff_t)y * job->w + x] = apart_one(a, b);
}

/* Geometry shared by the eight-pixel sampling of one frame. */
typedef struct {
    __m256 max_x;
    __m256 max_y;
    __m256i width;
    __m256i height;
    __m256i row_bytes;
    __m256i last; /* byte offset of the image's last pixel */
} Geometry;

/* Channel c (0, 1, 2) of eight gathered 4-byte words, as floats. */
static inline __m256 channel_of(__m256i words, int c) {
    const __m256i byte_mask = _mm256_set1_epi32(0xFF);
    switch (c) {
        case 0: return _mm256_cvtepi32_ps(_mm256_and_si256(words, byte_mask));
        case 1: return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(words, 8), byte_mask));
        default: return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(words, 16), byte_mask));
    }
}

/* Eight pixels of src sampled at (sx, sy), one vector per channel, the arithmetic of qex_sample_bilinear
 * lane by lane. Returns 0 without sampling when a group would read the image's last pixel (its
 * 4-byte word reaches one byte past the image); the caller then goes pixel by pixel. */
static inline int sample_eight(const uint8_t* src, const Geometry* g, __m256 sx, __m256 sy, __m256 out[3]) {
    const __m256 zero = _mm256_setzero_ps();
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256i ones = _mm256_set1_epi32(1);
    const __m256i three = _mm256_set1_epi32(3);
    /* min(limit, s) keeps a NaN s, and max(s, 0) then turns it into 0, as the scalar form. */
    sx = _mm256_max_ps(_mm256_min_ps(g->max_x, sx), zero);
    sy = _mm256_max_ps(_mm256_min_ps(g->max_y, sy), zero);
    const __m256i x0 = _mm256_cvttps_epi32(sx);
    const __m256i y0 = _mm256_cvttps_epi32(sy);
    const __m256 fx = _mm256_sub_ps(sx, _mm256_cvtepi32_ps(x0));
    const __m256 fy = _mm256_sub_ps(sy, _mm256_cvtepi32_ps(y0));
    const __m256i step_x = _mm256_and_si256(_mm256_cmpgt_epi32(g->width, _mm256_add_epi32(x0, ones)), three);
    const __m256i step_y = _mm256_and_si256(_mm256_cmpgt_epi32(g->height, _mm256_add_epi32(y0, ones)), g->row_bytes);
    const __m256i at_tl = _mm256_mullo_epi32(_mm256_add_epi32(_mm256_mullo_epi32(y0, g->width), x0), three);
    const __m256i at_tr = _mm256_add_epi32(at_tl, step_x);
    const __m256i at_bl = _mm256_add_epi32(at_tl, step_y);
    const __m256i at_br = _mm256_add_epi32(at_bl, step_x);
    /* The lower-right neighbour has the largest offset of the four. */
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(at_br, g->last)) != 0) return 0;

    const int* base = (const int*)src;
    const __m256i tl = _mm256_i32gather_epi32(base, at_tl, 1);
    const __m256i tr = _mm256_i32gather_epi32(base, at_tr, 1);
    const __m256i bl = _mm256_i32gather_epi32(base, at_bl, 1);
    const __m256i br = _mm256_i32gather_epi32(base, at_br, 1);
    const __m256 gx = _mm256_sub_ps(one, fx);
    const __m256 gy = _mm256_sub_ps(one, fy);
    const __m256 w_tl = _mm256_mul_ps(gy, gx);
    const __m256 w_tr = _mm256_mul_ps(gy, fx);
    const __m256 w_bl = _mm256_mul_ps(fy, gx);
    const __m256 w_br = _mm256_mul_ps(fy, fx);
    for (int c = 0; c < 3; ++c) {
        const __m256 top = _mm256_add_ps(_mm256_mul_ps(channel_of(tl, c), w_tl), _mm256_mul_ps(channel_of(tr, c), w_tr));
        out[c] = _mm256_add_ps(_mm256_add_ps(top, _mm256_mul_ps(channel_of(bl, c), w_bl)),
                               _mm256_mul_ps(channel_of(br, c), w_br));
    }
    return 1;
}

/* Rows [y_begin, y_end) of the output. `scratch` holds two horizontally enlarged flow rows
 * (every plane, 2 x PLANES x w floats), kept while consecutive frame rows share them. */
static int warp_rows(const WarpJob* job, int y_begin, int y_end, float* scratch) {
    const int w = job->w;
    float* slot[2] = {scratch, scratch + (ptrdiff_t)PLANES * w};
    int slot_row[2] = {-1, -1};

    Geometry g;
    g.max_x = _mm256_set1_ps((float)(w - 1));
    g.max_y = _mm256_set1_ps((float)(job->h - 1));
    g.width = _mm256_set1_epi32(w);
    g.height = _mm256_set1_epi32(job->h);
    g.row_bytes = _mm256_set1_epi32(3 * w);
    g.last = _mm256_set1_epi32((int32_t)(3 * ((ptrdiff_t)job->h * w - 1)));
    const __m256 scale_x = _mm256_set1_ps(job->scale_x);
    const __m256 scale_y = _mm256_set1_ps(job->scale_y);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 max_sample = _mm256_set1_ps(255.0f);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    /* Eight words b g r 0 -> 24 bytes at the bottom of the register. */
    const __m256i squeeze = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                             0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i compact = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);

    for (int y = y_begin; y < y_end; ++y) {
        const int r[2] = {job->rows.lo[y], job->rows.hi[y]};
        const float* h_row[2];
        for (int k = 0; k < 2; ++k) {
            int s = slot_row[0] == r[k] ? 0 : slot_row[1] == r[k] ? 1 : -1;
            if (s < 0) {
                s = slot_row[0] == r[1 - k] ? 1 : 0; /* never evict the other row in use */
                enlarge_row(job, r[k], slot[s]);
                slot_row[s] = r[k];
            }
            h_row[k] = slot[s];
        }
        const float wy_lo = job->rows.weight_lo[y];
        const float wy_hi = job->rows.weight_hi[y];
        const __m256 v_lo = _mm256_set1_ps(wy_lo);
        const __m256 v_hi = _mm256_set1_ps(wy_hi);
        const __m256 row_y = _mm256_set1_ps((float)y);
        uint8_t* out_row = job->out + (ptrdiff_t)y * w * 3;

        int x = 0;
        for (; x + 8 <= w; x += 8) {
            __m256 e[PLANES];
            for (int p = 0; p < PLANES; ++p) {
                e[p] = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(h_row[0] + (ptrdiff_t)p * w + x), v_lo),
                                     _mm256_mul_ps(_mm256_loadu_ps(h_row[1] + (ptrdiff_t)p * w + x), v_hi));
            }
            const __m256 column = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(x), lanes));
            __m256 a[3];
            __m256 b[3];
            if (!sample_eight(job->frame0, &g, _mm256_add_ps(column, _mm256_mul_ps(e[0], scale_x)),
                              _mm256_add_ps(row_y, _mm256_mul_ps(e[1], scale_y)), a) ||
                !sample_eight(job->frame1, &g, _mm256_add_ps(column, _mm256_mul_ps(e[2], scale_x)),
                              _mm256_add_ps(row_y, _mm256_mul_ps(e[3], scale_y)), b)) {
                _Alignas(32) float lane[PLANES][8];
                for (int p = 0; p < PLANES; ++p) _mm256_store_ps(lane[p], e[p]);
                for (int k = 0; k < 8; ++k) {
                    const float d[4] = {lane[0][k], lane[1][k], lane[2][k], lane[3][k]};
                    warp_one(job, x + k, y, d, lane[4][k], out_row + 3 * (x + k));
                }
                continue;
            }
            const __m256 m = e[4];
            const __m256 m1 = _mm256_sub_ps(one, m);
            __m256i words = _mm256_setzero_si256();
            for (int c = 0; c < 3; ++c) {
                const __m256 v = _mm256_add_ps(_mm256_mul_ps(a[c], m), _mm256_mul_ps(b[c], m1));
                const __m256i byte = qex_round_vector(qex_clamp_vector(v, max_sample));
                words = _mm256_or_si256(words, _mm256_slli_epi32(byte, 8 * c));
            }
            qex_store24(out_row + 3 * x, _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, squeeze), compact));
            if (job->disagreement != NULL) {
                const __m256 sign = _mm256_set1_ps(-0.0f);
                __m256 apart = _mm256_andnot_ps(sign, _mm256_sub_ps(a[0], b[0]));
                apart = _mm256_add_ps(apart, _mm256_andnot_ps(sign, _mm256_sub_ps(a[1], b[1])));
                apart = _mm256_add_ps(apart, _mm256_andnot_ps(sign, _mm256_sub_ps(a[2], b[2])));
                _Alignas(32) int32_t lane[8];
                _mm256_store_si256((__m256i*)lane, qex_round_vector(qex_clamp_vector(apart, max_sample)));
                uint8_t* dst = job->disagreement + (ptrdiff_t)y * w + x;
                for (int k = 0; k < 8; ++k) dst[k] = (uint8_t)lane[k];
            }
        }
        for (; x < w; ++x) {
            float d[PLANES];
            for (int p = 0; p < PLANES; ++p)
                d[p] = h_row[0][(ptrdiff_t)p * w + x] * wy_lo + h_row[1][(ptrdiff_t)p * w + x] * wy_hi;
            warp_one(job, x, y, d, d[4], out_row + 3 * x);
        }
    }
    return 1;
}

static size_t scratch_floats(int w) { return (size_t)2 * PLANES * (size_t)w; }
static size_t table_bytes(int h, int w) {
    return ((size_t)w + (size_t)h) * (2 * sizeof(int32_t) + 2 * sizeof(float));
}

/* Points the job's axis tables into `tables` (table_bytes(h, w)). */
static void place_tables(WarpJob* job, void* tables) {
    const int w = job->w;
    const int h = job->h;
    job->columns.lo = (int32_t*)tables;
    job->columns.hi = job->columns.lo + w;
    job->rows.lo = job->columns.hi + w;
    job->rows.hi = job->rows.lo + h;
    job->columns.weight_lo = (float*)(job->rows.hi + h);
    job->columns.weight_hi = job->columns.weight_lo + w;
    job->rows.weight_lo = job->columns.weight_hi + w;
    job->rows.weight_hi = job->rows.weight_lo + h;
}

static int run_band(void* arg) {
    Band* band = (Band*)arg;
    band->ok = warp_rows(band->job, band->y_begin, band->y_end, band->scratch);
    return 0;
}

/* The context's helper: runs the band it is handed, then waits for the next, until told to quit. */
static int helper_main(void* arg) {
    WarpFullState* state = (WarpFullState*)arg;
    mtx_lock(&state->lock);
    for (;;) {
        while (state->band == NULL && !state->quit) cnd_wait(&state->changed, &state->lock);
        if (state->quit) break;
        Band* band = (Band*)state->band;
        mtx_unlock(&state->lock);
        run_band(band);
        mtx_lock(&state->lock);
        state->band = NULL;
        cnd_broadcast(&state->changed);
    }
    mtx_unlock(&state->lock);
    return 0;
}

/* Makes sure the state holds scratch memory and tables for this job (tables filled for its
 * sizes) and, when two threads are asked for, its helper. Returns 0 when memory is short. */
static int ready_state(WarpFullState* state, WarpJob* job, int threads) {
    const size_t floats = scratch_floats(job->w);
    for (int k = 0; k < 2; ++k) {
        if (state->scratch_floats[k] < floats) {
            float* grown = (float*)malloc(sizeof(float) * floats);
            if (grown == NULL) return 0;
            free(state->scratch[k]);
            state->scratch[k] = grown;
            state->scratch_floats[k] = floats;
        }
    }
    const int same = state->tables != NULL && state->h == job->h && state->w == job->w &&
                     state->flow_h == job->flow_h && state->flow_w == job->flow_w;
    if (!same) {
        const size_t bytes = table_bytes(job->h, job->w);
        if (state->tables_bytes < bytes) {
            void* grown = malloc(bytes);
            if (grown == NULL) return 0;
            free(state->tables);
            state->tables = grown;
            state->tables_bytes = bytes;
        }
        place_tables(job, state->tables);
        fill_axis(&job->columns, job->w, job->flow_w);
        fill_axis(&job->rows, job->h, job->flow_h);
        state->h = job->h;
        state->w = job->w;
        state->flow_h = job->flow_h;
        state->flow_w = job->flow_w;
    } else {
        place_tables(job, state->tables);
    }
    if (threads >= 2 && !state->helper_started) {
        if (mtx_init(&state->lock, mtx_plain) != thrd_success) return 1;
        if (cnd_init(&state->changed) != thrd_success) {
            mtx_destroy(&state->lock);
            return 1;
        }
        if (thrd_create(&state->helper, helper_main, state) != thrd_success) {
            cnd_destroy(&state->changed);
            mtx_destroy(&state->lock);
            return 1; /* no helper: the calling thread does all */
        }
        state->helper_started = 1;
    }
    return 1;
}

/* The warp with the context's state; the caller holds the state's busy flag. */
static int warp_with_state(WarpFullState* state, WarpJob* job, int threads) {
    if (!ready_state(state, job, threads)) return 0;
    const int h = job->h;
    if (threads >= 2 && h >= 2 && state->helper_started) {
        Band second = {job, h / 2, h, state->scratch[1], 0};
        mtx_lock(&state->lock);
        state->band = &second;
        cnd_broadcast(&state->changed);
        mtx_unlock(&state->lock);
        const int ok = warp_rows(job, 0, h / 2, state->scratch[0]);
        mtx_lock(&state->lock);
        while (state->band != NULL) cnd_wait(&state->changed, &state->lock);
        mtx_unlock(&state->lock);
        return ok && second.ok;
    }
    return warp_rows(job, 0, h, state->scratch[0]);
}

/* The warp with memory and a thread of the call's own. */
static int warp_alone(WarpJob* job, int threads) {
    const int h = job->h;
    const int w = job->w;
    void* tables = malloc(table_bytes(h, w));
    float* scratch = (float*)malloc(sizeof(float) * 2 * scratch_floats(w));
    if (tables == NULL || scratch == NULL) {
        free(tables);
        free(scratch);
        return 0;
    }
    place_tables(job, tables);
    fill_axis(&job->columns, w, job->flow_w);
    fill_axis(&job->rows, h, job->flow_h);
    int ok;
    Band second = {job, h / 2, h, scratch + scratch_floats(w), 0};
    thrd_t helper;
    /* A second thread only when asked for and when it starts; otherwise one thread does all. */
    if (threads >= 2 && h >= 2 && thrd_create(&helper, run_band, &second) == thrd_success) {
        ok = warp_rows(job, 0, h / 2, scratch);
        thrd_join(helper, NULL);
        ok = ok && second.ok;
    } else {
        ok = warp_rows(job, 0, h, scratch);
    }
    free(scratch);
    free(tables);
    return ok;
}

void qex_warp_full_state_release(WarpFullState* state) {
    if (state == NULL) return;
    if (state->helper_started) {
        mtx_lock(&state->lock);
        state->quit = 1;
        cnd_broadcast(&state->changed);
        mtx_unlock(&state->lock);
        thrd_join(state->helper, NULL);
        cnd_destroy(&state->changed);
        mtx_destroy(&state->lock);
    }
    free(state->scratch[0]);
    free(state->scratch[1]);
    free(state->tables);
    free(state);
}

WarpFullState* qex_warp_full_state_new(void) {
    WarpFullState* state = (WarpFullState*)calloc(1, sizeof(WarpFullState));
    if (state != NULL) atomic_flag_clear(&state->busy);
    return state;
}

int fast_warp_full(TurboContext* ctx, const uint8_t* frame0, const uint8_t* frame1, const float* flow,
                   const float* mask, uint8_t* out, int h, int w, int flow_h, int flow_w, int threads) {
    return fast_warp_full_checked(ctx, frame0, frame1, flow, mask, out, NULL, h, w, flow_h, flow_w, threads);
}

int fast_warp_full_checked(TurboContext* ctx, const uint8_t* frame0, const uint8_t* frame1, const float* flow,
                           const float* mask, uint8_t* out, uint8_t* disagreement, int h, int w, int flow_h,
                           int flow_w, int threads) {
    if (qex_pixel_count(h, w) == 0 || qex_pixel_count(flow_h, flow_w) == 0) return 1;
    /* Byte offsets into a frame are 32-bit lanes. */
    if ((int64_t)h * w > INT32_MAX / 3) return 0;

    WarpJob job = {frame0, frame1, flow, mask, out, disagreement, h, w, flow_h, flow_w,
                   (float)((double)w / (double)flow_w), (float)((double)h / (double)flow_h),
                   {0}, {0}};
    WarpFullState* state = ctx != NULL ? (WarpFullState*)ctx->warp_full_state : NULL;
    if (state != NULL && !atomic_flag_test_and_set(&state->busy)) {
        const int ok = warp_with_state(state, &job, threads);
        atomic_flag_clear(&state->busy);
        return ok;
    }
    return warp_alone(&job, threads);
}
