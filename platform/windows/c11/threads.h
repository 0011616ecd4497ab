// SPDX-License-Identifier: GPL-3.0-or-later
/* The part of C11's <threads.h> the native library uses (thrd_create, thrd_join, plain mutexes
 * and condition variables), for the
 * Windows build: mingw-w64's C library has no <threads.h>, so these map onto its POSIX threads
 * (winpthreads, linked in statically). Only on the Windows build's include path. */
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>

typedef pthread_t thrd_t;
typedef int (*thrd_start_t)(void*);

enum { thrd_success = 0, thrd_busy = 1, thrd_error = 2, thrd_nomem = 3, thrd_timedout = 4 };

struct qex_thrd_start {
    thrd_start_t function;
    void* argument;
};

static void* qex_thrd_trampoline(void* data) {
    struct qex_thrd_start start = *(struct qex_thrd_start*)data;
    free(data);
    return (void*)(intptr_t)start.function(start.argument);
}

static inline int thrd_create(thrd_t* thread, thrd_start_t function, void* argument) {
    struct qex_thrd_start* start = (struct qex_thrd_start*)malloc(sizeof *start);
    if (start == NULL) return thrd_nomem;
    start->function = function;
    start->argument = argument;
    if (pthread_create(thread, NULL, qex_thrd_trampoline, start) != 0) {
        free(start);
        return thrd_error;
    }
    return thrd_success;
}

static inline int thrd_join(thrd_t thread, int* result) {
    void* value = NULL;
    if (pthread_join(thread, &value) != 0) return thrd_error;
    if (result != NULL) *result = (int)(intptr_t)value;
    return thrd_success;
}

typedef pthread_mutex_t mtx_t;
typedef pthread_cond_t cnd_t;

enum { mtx_plain = 0 };

static inline int mtx_init(mtx_t* mutex, int type) {
    (void)type;
    return pthread_mutex_init(mutex, NULL) == 0 ? thrd_success : thrd_error;
}
static inline int mtx_lock(mtx_t* mutex) { return pthread_mutex_lock(mutex) == 0 ? thrd_success : thrd_error; }
static inline int mtx_unlock(mtx_t* mutex) { return pthread_mutex_unlock(mutex) == 0 ? thrd_success : thrd_error; }
static inline void mtx_destroy(mtx_t* mutex) { pthread_mutex_destroy(mutex); }

static inline int cnd_init(cnd_t* condition) {
    return pthread_cond_init(condition, NULL) == 0 ? thrd_success : thrd_error;
}
static inline int cnd_wait(cnd_t* condition, mtx_t* mutex) {
    return pthread_cond_wait(condition, mutex) == 0 ? thrd_success : thrd_error;
}
static inline int cnd_broadcast(cnd_t* condition) {
    return pthread_cond_broadcast(condition) == 0 ? thrd_success : thrd_error;
}
static inline void cnd_destroy(cnd_t* condition) { pthread_cond_destroy(condition); }
