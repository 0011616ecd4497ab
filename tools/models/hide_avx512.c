// SPDX-License-Identifier: GPL-3.0-or-later
/* Preloaded into a program (tools/models/without-avx512), this makes the processor look like one
 * without AVX-512 to everything that asks CPUID after it loads: ONNX Runtime then picks the AVX2
 * kernels that most target PCs run. The kernel's CPUID faulting (arch_prctl ARCH_SET_CPUID, per
 * thread, inherited by threads started later) turns every CPUID into SIGSEGV; the handler runs
 * the real instruction with faulting briefly lifted, clears the AVX-512 (and AMX, AVX-VNNI) feature bits of
 * leaf 7 and steps over the instruction. Threads that already exist keep the real answer. On a
 * processor without AVX-512 it does nothing; on one with AVX-512 but without CPUID faulting the
 * program ends with status 2 before it runs, rather than run with AVX-512 in view.
 *
 * Build: cc -O2 -shared -fPIC -o hide_avx512.so hide_avx512.c
 * Set HIDE_AVX512_VERBOSE=1 to get the number of answered CPUID calls at exit on stderr. */
#define _GNU_SOURCE
#include <asm/prctl.h>
#include <cpuid.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

static volatile long answered;

static int set_cpuid(int enabled) { return (int)syscall(SYS_arch_prctl, ARCH_SET_CPUID, (unsigned long)enabled); }

static void on_segv(int sig, siginfo_t* info, void* context) {
    ucontext_t* uc = (ucontext_t*)context;
    greg_t* r = uc->uc_mcontext.gregs;
    const uint8_t* ip = (const uint8_t*)r[REG_RIP];
    if (ip[0] != 0x0f || ip[1] != 0xa2) { /* not CPUID: a real fault */
        signal(sig, SIG_DFL);
        (void)info;
        return; /* the instruction faults again, now fatally */
    }
    uint32_t a = (uint32_t)r[REG_RAX], b, c = (uint32_t)r[REG_RCX], d;
    const uint32_t leaf = a, sub = c;
    set_cpuid(1);
    __asm__ volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
    set_cpuid(0);
    if (leaf == 7 && sub == 0) {
        b &= ~((1u << 16) | (1u << 17) | (1u << 21) | (1u << 26) | (1u << 27) | (1u << 28) | (1u << 30) | (1u << 31));
        c &= ~((1u << 1) | (1u << 6) | (1u << 11) | (1u << 12) | (1u << 14));
        d &= ~((1u << 2) | (1u << 3) | (1u << 8) | (1u << 22) | (1u << 23) | (1u << 24) | (1u << 25));
    } else if (leaf == 7 && sub == 1) {
        /* AVX-VNNI (the VEX form of AVX512_VNNI's 8-bit dot products, which only processors of
         * the AVX-512 generations have) and AVX512_BF16. Float kernels never use AVX-VNNI; 8-bit
         * ones do, and a target PC with AVX2 only runs them without it. */
        a &= ~((1u << 4) | (1u << 5));
    }
    r[REG_RAX] = a;
    r[REG_RBX] = b;
    r[REG_RCX] = c;
    r[REG_RDX] = d;
    r[REG_RIP] += 2;
    ++answered;
}

static void report(void) { fprintf(stderr, "[hide_avx512] answered %ld CPUID calls\n", answered); }

__attribute__((constructor(101))) static void hide_avx512(void) {
    unsigned a, b, c, d;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || !(b & (1u << 16)))
        return; /* no AVX-512F: nothing to hide */
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_segv;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigaction(SIGSEGV, &sa, NULL);
    if (set_cpuid(0) != 0) {
        /* Going on would time the AVX-512 kernels under the name of the AVX2 ones. */
        fprintf(stderr, "[hide_avx512] this kernel or processor has no CPUID faulting; AVX-512 would stay visible\n");
        exit(2);
    }
    const char* verbose = getenv("HIDE_AVX512_VERBOSE");
    if (verbose && verbose[0] == '1') atexit(report);
}
