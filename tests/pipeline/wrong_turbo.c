// SPDX-License-Identifier: GPL-3.0-or-later
/* A native library that loads and answers but computes wrong results on purpose: the self-test
 * must report each kernel that disagrees with the reference and still run every test. */
#include <stdint.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

static int context_token;

EXPORT void* turbo_init(int fw, int fh, int w, int h) { (void)fw; (void)fh; (void)w; (void)h; return &context_token; }
EXPORT void turbo_cleanup(void* ctx) { (void)ctx; }
EXPORT const char* turbo_version(void) { return "4.0.0"; }

EXPORT void fast_preprocess(void* c, const uint8_t* s, float* d, int h, int w) {
    (void)c; (void)s;
    for (long i = 0; i < 3L * h * w; ++i) d[i] = 1.0f;
}
EXPORT void fast_postprocess(void* c, const float* s, uint8_t* d, int h, int w) {
    (void)c; (void)s;
    memset(d, 128, (size_t)3 * h * w);
}
EXPORT void fast_postprocess_phases(void* c, const float* s, uint8_t* d, int h, int w) {
    (void)c; (void)s;
    memset(d, 128, (size_t)12 * h * w);
}
EXPORT void fast_warp(void* c, const uint8_t* a, const uint8_t* b, const float* f, const float* m, uint8_t* o, int h, int w) {
    (void)c; (void)a; (void)b; (void)f; (void)m;
    memset(o, 0, (size_t)3 * h * w);
}
EXPORT int fast_warp_full(void* c, const uint8_t* a, const uint8_t* b, const float* f, const float* m, uint8_t* o,
                          int h, int w, int fh, int fw, int t) {
    (void)c; (void)a; (void)b; (void)f; (void)m; (void)fh; (void)fw; (void)t;
    memset(o, 0, (size_t)3 * h * w);
    return 1;
}
EXPORT int fast_warp_full_checked(void* c, const uint8_t* a, const uint8_t* b, const float* f, const float* m,
                                  uint8_t* o, uint8_t* d, int h, int w, int fh, int fw, int t) {
    (void)c; (void)a; (void)b; (void)f; (void)m; (void)fh; (void)fw; (void)t;
    memset(o, 0, (size_t)3 * h * w);
    memset(d, 0, (size_t)h * w);
    return 1;
}
/* Never a duplicate: right for different images, wrong for identical ones. */
EXPORT int fast_dedup(const uint8_t* a, const uint8_t* b, int w, int h, int s, int t, float f) {
    (void)a; (void)b; (void)w; (void)h; (void)s; (void)t; (void)f;
    return 0;
}
