// The AVX2 rendering of probRD's runs with failure bounds (probrd.cpp
// holds the portable one and the argument that both give the sums of the
// one-path-at-a-time walk). Only the functions here are compiled for AVX2,
// through their target attribute; the library keeps the portable flags,
// and probrd_avx2_enabled() chooses at run time.
#include "probrd.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lanes.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>

#define KOLV_TARGET_AVX2 __attribute__((target("avx2")))

namespace {

// One path's whole row of 2K doubles added to the accumulators: NY vectors
// of four and, when 2K is not a multiple of four, a last pair.
template <int K>
inline KOLV_TARGET_AVX2 __attribute__((always_inline)) void wide_row(
    __m256d* acc, __m128d& accx, const double* x) {
  constexpr int W = 2 * K, NY = W / 4, NX = (W % 4) / 2;
#pragma GCC unroll 8
  for (int t = 0; t < NY; t++)
    acc[t] = _mm256_add_pd(acc[t], _mm256_loadu_pd(x + 4 * t));
  if (NX) accx = _mm_add_pd(accx, _mm_loadu_pd(x + 4 * NY));
}

// Every path adds its row (its fail lanes are +0.0 before its failing step)
// and, at each later step j, the pair (probability, probability if failed
// by then) to (sum, fail) of that step. Lane 0 of the comparison always
// holds (v is never NaN): the pair of one path is one AND away.
template <int K, int NH>
KOLV_TARGET_AVX2 void bounds_wide(const BoundsRun& b) {
  constexpr int W = 2 * K, NY = W / 4, NX = (W % 4) / 2;
  double* const sum = b.sum;
  double* const fail = b.fail;
  double* lane[W];
  for (int q = 0; q < K; q++) {
    lane[q] = sum + q;
    lane[K + q] = fail + q;
  }
  __m256d acc[NY > 0 ? NY : 1];
  __m128d accx = _mm_setzero_pd(), hi[NH], P2[NH];
  for (int t = 0; t < NY; t++)
    acc[t] = _mm256_set_pd(*lane[4 * t + 3], *lane[4 * t + 2],
                           *lane[4 * t + 1], *lane[4 * t]);
  if (NX) accx = _mm_set_pd(*lane[4 * NY + 1], *lane[4 * NY]);
  for (int j = 0; j < NH; j++) {
    hi[j] = _mm_set_pd(fail[K + j], sum[K + j]);
    P2[j] = _mm_set1_pd(b.ph[j]);
  }
  __m128d TX[NH];
  for (int j = 0; j < NH; j++) TX[j] = _mm_set_pd(b.bound[j], INFINITY);
  for (long long i = 0; i < b.count; i++) {
    const double* row = b.rows + i * W;
    wide_row<K>(acc, accx, row);
    __m128d pr = _mm_loaddup_pd(row + K - 1);
    const __m128d v = _mm_loaddup_pd(b.v + i);
#pragma GCC unroll 16
    for (int j = 0; j < NH; j++) {
      pr = _mm_mul_pd(pr, P2[j]);
      hi[j] = _mm_add_pd(hi[j], _mm_and_pd(_mm_cmple_pd(v, TX[j]), pr));
    }
  }
  for (int t = 0; t < NY; t++) {
    double x[4];
    _mm256_storeu_pd(x, acc[t]);
    for (int q = 0; q < 4; q++) *lane[4 * t + q] = x[q];
  }
  if (NX) {
    double x[2];
    _mm_storeu_pd(x, accx);
    *lane[4 * NY] = x[0];
    *lane[4 * NY + 1] = x[1];
  }
  for (int j = 0; j < NH; j++) {
    double x[2];
    _mm_storeu_pd(x, hi[j]);
    sum[K + j] = x[0];
    fail[K + j] = x[1];
  }
}

}  // namespace

bool probrd_avx2_enabled() {
  const char* simd = std::getenv("KOLV_SIMD");
  if (simd && std::strcmp(simd, "sse2") == 0) return false;
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

void probrd_bounds_avx2(const BoundsRun& b) {
  kolv_dispatch<1, KOLV_BOUND_LOW>(b.k, [&](auto K) {
    kolv_dispatch<1, KOLV_BOUND_STEPS>(b.nh, [&](auto NH) {
      bounds_wide<decltype(K)::value, decltype(NH)::value>(b);
    });
  });
}

#else

bool probrd_avx2_enabled() { return false; }
void probrd_bounds_avx2(const BoundsRun&) {}

#endif
