// SPDX-License-Identifier: GPL-3.0-or-later
/* fast_dedup: do two frames differ on fewer than a given fraction of a sparse pixel grid? */
#include "qex_turbo_core.h"

#include <stddef.h>
#include <stdint.h>

enum { DEFAULT_STRIDE = 8 };

/* |a - b| of two samples. */
static inline int sample_difference(uint8_t a, uint8_t b) { return a > b ? a - b : b - a; }

int fast_dedup(const uint8_t* img0, const uint8_t* img1, int w, int h, int stride, int threshold,
               float change_fraction) {
    if (stride <= 0) stride = DEFAULT_STRIDE;
    if (h <= 0 || w <= 0) return 0;

    /* Positions are counted in 64 bits so that stepping past a size near the 32-bit limit
     * cannot overflow; for every real frame the offsets equal their 32-bit values. */
    int32_t samples = 0;
    int32_t changed = 0;
    for (int64_t y = 0; y < h; y += stride) {
        for (int64_t x = 0; x < w; x += stride) {
            const ptrdiff_t offset = (ptrdiff_t)((y * w + x) * 3);
            const uint8_t* a = img0 + offset;
            const uint8_t* b = img1 + offset;
            ++samples;
            /* The test stops at the first channel that exceeds the threshold. */
            if (sample_difference(a[0], b[0]) > threshold || sample_difference(a[1], b[1]) > threshold ||
                sample_difference(a[2], b[2]) > threshold) {
                ++changed;
            }
        }
    }
    /* In double precision, as the reference compares; a NaN fraction fails the comparison. */
    return (double)changed / (double)samples < (double)change_fraction ? 1 : 0;
}
