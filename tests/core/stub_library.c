// SPDX-License-Identifier: GPL-3.0-or-later
/* A stand-in for the native library that is incomplete on purpose: built once without
 * fast_dedup and once with an empty version text, to exercise the loader's failure paths. */
#include <stdint.h>

// Exports the native library's C entry points with bodies that do no work, so a loader can find
// the symbols by name while nothing is processed behind them. The context from turbo_init is null,
// the void functions leave their output buffers as they were, and the warp and dedup functions
// answer 1 whatever their input. Two macros set by the build change what the loader meets: one
// supplies the version text, the other removes a symbol.
#define EXPORT __attribute__((visibility("default")))

EXPORT void* turbo_init(int fw, int fh, int w, int h) { (void)fw; (void)fh; (void)w; (void)h; return 0; }
EXPORT void turbo_cleanup(void* ctx) { (void)ctx; }
// STUB_VERSION has no default here, so each build must define it or this line does not compile.
EXPORT const char* turbo_version(void) { return STUB_VERSION; }
EXPORT void fast_preprocess(void* c, const uint8_t* s, float* d, int h, int w) { (void)c; (void)s; (void)d; (void)h; (void)w; }
EXPORT void fast_postprocess(void* c, const float* s, uint8_t* d, int h, int w) { (void)c; (void)s; (void)d; (void)h; (void)w; }
EXPORT void fast_postprocess_phases(void* c, const float* s, uint8_t* d, int h, int w) { (void)c; (void)s; (void)d; (void)h; (void)w; }
EXPORT void fast_warp(void* c, const uint8_t* a, const uint8_t* b, const float* f, const float* m, uint8_t* o, int h, int w) {
    (void)c; (void)a; (void)b; (void)f; (void)m; (void)o; (void)h; (void)w;
}
EXPORT int fast_warp_full(void* c, const uint8_t* a, const uint8_t* b, const float* f, const float* m, uint8_t* o,
                          int h, int w, int fh, int fw, int t) {
    (void)c; (void)a; (void)b; (void)f; (void)m; (void)o; (void)h; (void)w; (void)fh; (void)fw; (void)t; return 1;
}
EXPORT int fast_warp_full_checked(void* c, const uint8_t* a, const uint8_t* b, const float* f, const float* m,
                                  uint8_t* o, uint8_t* d, int h, int w, int fh, int fw, int t) {
    (void)c; (void)a; (void)b; (void)f; (void)m; (void)o; (void)d; (void)h; (void)w; (void)fh; (void)fw; (void)t;
    return 1;
}
#ifndef STUB_WITHOUT_DEDUP
// Left out altogether when the macro is defined, so a lookup by name fails.
EXPORT int fast_dedup(const uint8_t* a, const uint8_t* b, int w, int h, int s, int t, float f) {
    (void)a; (void)b; (void)w; (void)h; (void)s; (void)t; (void)f; return 1;
}
#endif
