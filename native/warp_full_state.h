// SPDX-License-Identifier: GPL-3.0-or-later
/* What a TurboContext keeps for fast_warp_full (internal to the library): scratch memory and
 * axis tables that grow to the largest call and stay, and a helper thread that runs the second
 * band of rows of every two-thread call on the context until the context is released. One call
 * at a time uses it (busy); a call that finds it in use works with memory and a thread of its
 * own instead. */
#ifndef QEX_WARP_FULL_STATE_H
#define QEX_WARP_FULL_STATE_H

#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <threads.h>

typedef struct WarpFullState {
    atomic_flag busy;
    float* scratch[2]; /* one per band of rows */
    size_t scratch_floats[2];
    void* tables; /* the axis tables of the last call's sizes */
    size_t tables_bytes;
    int h, w, flow_h, flow_w; /* the sizes the tables were filled for */
    int helper_started;
    thrd_t helper;
    mtx_t lock; /* guards band and quit */
    cnd_t changed;
    void* band; /* the band the helper is to run; NULL once it has run it */
    int quit;
} WarpFullState;

/* A new, empty state, or NULL when memory is short. */
WarpFullState* qex_warp_full_state_new(void);
/* Ends the helper (after the band it runs) and frees everything; NULL is ignored. */
void qex_warp_full_state_release(WarpFullState* state);

#endif
