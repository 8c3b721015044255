// The AVX2 rendering of a run's step (steps.h holds the portable one and
// what both compute): four paths at a time. Only the functions here are
// compiled for AVX2, through their target attribute (no FMA: every product
// and sum is rounded on its own); kolv_steps_avx2_enabled() chooses at run
// time.
#include "steps.h"

#include <cstdlib>
#include <cstring>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>

#define KOLV_TARGET_AVX2 __attribute__((target("avx2")))

namespace {

template <int NC>
KOLV_TARGET_AVX2 void step_quads(const StepRun& r) {
  const int n = NC > 0 ? NC : r.nc;
  const double* c = r.c;
  const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
  int i = 0;
  for (; i + 4 <= r.count; i += 4) {
    __m256d e = _mm256_loadu_pd(r.equity + i);
    const __m256d ruin = _mm256_cmp_pd(e, zero, _CMP_LE_OQ);
    double S[4];
    if (_mm256_movemask_pd(ruin) == 15) {
      // All four ruined (or settled): HPRs 0, equities as they are.
      for (int q = 0; q < 4; q++) r.out[kolv_step_at(r, i + q)] = 0;
      continue;
    }
    const __m256d m = _mm256_loadu_pd(r.mult + i);
    __m256d sum = zero;
#pragma GCC unroll 16
    for (int j = 0; j < n; j++)
      sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_set1_pd(c[j]), m));
    const __m256d v = _mm256_add_pd(one, sum);
    const __m256d en = _mm256_add_pd(e, _mm256_mul_pd(sum, e));
    const __m256d neg = _mm256_cmp_pd(v, zero, _CMP_LT_OQ);
    _mm256_storeu_pd(S, _mm256_andnot_pd(_mm256_or_pd(ruin, neg), v));
    e = _mm256_blendv_pd(en, e, ruin);
    _mm256_storeu_pd(r.equity + i, e);
    for (int q = 0; q < 4; q++) r.out[kolv_step_at(r, i + q)] = S[q];
  }
  for (; i < r.count; i++)
    r.out[kolv_step_at(r, i)] = kolv_step_one<NC>(c, n, r.mult[i], r.equity[i]);
}

}  // namespace

bool kolv_steps_avx2_enabled() {
  const char* simd = std::getenv("KOLV_SIMD");
  if (simd && std::strcmp(simd, "sse2") == 0) return false;
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

void kolv_step_run_avx2(const StepRun& r) {
  if (!kolv_dispatch<1, KOLV_STEP_NC>(r.nc, [&](auto NC) {
        step_quads<decltype(NC)::value>(r);
      }))
    step_quads<0>(r);
}

#else

bool kolv_steps_avx2_enabled() { return false; }
void kolv_step_run_avx2(const StepRun& r) { kolv_step_run_portable(r); }

#endif
