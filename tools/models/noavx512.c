/* Hides AVX-512 from a program, so that its libraries pick the AVX2 code paths a target PC
 * without AVX-512 runs. Preloaded (LD_PRELOAD) before the program starts: its constructor turns
 * on CPUID faulting for the process (arch_prctl(ARCH_SET_CPUID, 0); threads created later
 * inherit it), and every CPUID instruction then traps to a SIGSEGV handler that runs the real
 * CPUID with faulting briefly off and clears the AVX-512 feature bits of leaf 7 before
 * returning. Needs a CPU and kernel with CPUID faulting ("cpuid_fault" in /proc/cpuinfo); on a
 * processor without AVX-512 it does nothing (it already is what a target PC sees).
 *
 *   gcc -O2 -shared -fPIC -o noavx512.so noavx512.c
 *   LD_PRELOAD=./noavx512.so ort_runner bench MODEL 2 50
 */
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

static int set_cpuid(int enabled) { return (int)syscall(SYS_arch_prctl, ARCH_SET_CPUID, enabled); }

static void on_segv(int sig, siginfo_t* info, void* ctx_) {
  ucontext_t* ctx = ctx_;
  greg_t* r = ctx->uc_mcontext.gregs;
  const unsigned char* ip = (const unsigned char*)r[REG_RIP];
  if (ip[0] != 0x0f || ip[1] != 0xa2) { /* a real fault: default action */
    signal(sig, SIG_DFL);
    (void)info;
    return;
  }
  uint32_t leaf = (uint32_t)r[REG_RAX], sub = (uint32_t)r[REG_RCX], a, b, c, d;
  set_cpuid(1);
  __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(sub));
  set_cpuid(0);
  if (leaf == 7 && sub == 0) {
    /* EBX: F, DQ, IFMA, PF, ER, CD, BW, VL; ECX: VBMI, VBMI2, VNNI, BITALG, VPOPCNTDQ;
     * EDX: 4VNNIW, 4FMAPS, VP2INTERSECT, FP16 */
    b &= ~((1u << 16) | (1u << 17) | (1u << 21) | (1u << 26) | (1u << 27) | (1u << 28) |
           (1u << 30) | (1u << 31));
    c &= ~((1u << 1) | (1u << 6) | (1u << 11) | (1u << 12) | (1u << 14));
    d &= ~((1u << 2) | (1u << 3) | (1u << 8) | (1u << 23));
  }
  if (leaf == 7 && sub == 1) a &= ~(1u << 5); /* AVX512_BF16 */
  r[REG_RAX] = a;
  r[REG_RBX] = b;
  r[REG_RCX] = c;
  r[REG_RDX] = d;
  r[REG_RIP] += 2;
}

__attribute__((constructor)) static void hide_avx512(void) {
  unsigned a, b, c, d;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || !(b & (1u << 16)))
    return; /* no AVX-512F: the processor already looks like the target PC, nothing to hide */
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_segv;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGSEGV, &sa, NULL);
  if (set_cpuid(0) != 0) {
    fprintf(stderr, "[noavx512] CPUID faulting is not available here; AVX-512 stays visible\n");
    exit(2);
  }
}
