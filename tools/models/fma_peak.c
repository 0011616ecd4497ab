// SPDX-License-Identifier: GPL-3.0-or-later
/* Measures the single-precision multiply-accumulate throughput of AVX2 FMA on N threads: each
 * thread runs 12 independent chains of 8-lane fused multiply-adds in registers. Prints the
 * median of 7 rounds in GMAC/s, the ceiling a model's MACs are compared with.
 *
 *   gcc -O2 -mavx2 -mfma -pthread -o fma_peak fma_peak.c && ./fma_peak 2
 */
#include <immintrin.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define ITERS 20000000L
#define CHAINS 12

static void* work(void* out) {
  __m256 a[CHAINS];
  const __m256 m = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
  for (int i = 0; i < CHAINS; ++i) a[i] = _mm256_set1_ps((float)i);
  for (long k = 0; k < ITERS; ++k)
    for (int i = 0; i < CHAINS; ++i) a[i] = _mm256_fmadd_ps(a[i], m, c);
  __m256 s = a[0];
  for (int i = 1; i < CHAINS; ++i) s = _mm256_add_ps(s, a[i]);
  _mm256_storeu_ps((float*)out, s);
  return NULL;
}

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  int n = argc > 1 ? atoi(argv[1]) : 2;
  if (n < 1 || n > 64) return 2;
  double rates[7];
  float sink[64][8];
  for (int r = 0; r < 7; ++r) {
    pthread_t t[64];
    double t0 = now();
    for (int i = 0; i < n; ++i) pthread_create(&t[i], NULL, work, sink[i]);
    for (int i = 0; i < n; ++i) pthread_join(t[i], NULL);
    rates[r] = (double)n * ITERS * CHAINS * 8 / (now() - t0) / 1e9;
  }
  qsort(rates, 7, sizeof rates[0], cmp);
  printf("threads=%d gmac_per_s=%.1f (sink %g)\n", n, rates[3], (double)sink[0][0]);
  return 0;
}
