// The AVX2 rendering of a run's step (steps.h holds the portable one and
// what both compute): four paths at a time. Only the functions here are
// compiled for AVX2, through their target attribute (no FMA: every product
// and sum is rounded on its own); kolv_avx2_enabled() chooses at run
// time.
#include "steps.h"

#include "avx2_kernels.h"


#if defined(__GNUC__) && defined(__x86_64__)

namespace {

// Where the HPRs of a run's paths go (the fields of StepRun, held apart
// from it so that the stores through `out` need not reload them).
struct Dest {
  double* out;
  const int* at;
  std::ptrdiff_t stride;
  double* to(int i) const { return out + (at ? (std::ptrdiff_t)at[i] : i * stride); }
};

// Four paths from path i: their sums, HPRs and equities.
template <int NC>
inline KOLV_TARGET_AVX2 __attribute__((always_inline)) void quad(
    const double* c, int n, const double* mult, double* equity,
    const Dest& dst, int i) {
  const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
  __m256d e = _mm256_loadu_pd(equity + i);
  const __m256d ruin = _mm256_cmp_pd(e, zero, _CMP_LE_OQ);
  double* o0 = dst.to(i);
  double* o1 = dst.to(i + 1);
  double* o2 = dst.to(i + 2);
  double* o3 = dst.to(i + 3);
  if (_mm256_movemask_pd(ruin) == 15) {
    // All four ruined (or settled): HPRs 0, equities as they are.
    *o0 = 0;
    *o1 = 0;
    *o2 = 0;
    *o3 = 0;
    return;
  }
  const __m256d m = _mm256_loadu_pd(mult + i);
  __m256d sum = zero;
#pragma GCC unroll 16
  for (int j = 0; j < n; j++)
    sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_set1_pd(c[j]), m));
  const __m256d v = _mm256_add_pd(one, sum);
  const __m256d en = _mm256_add_pd(e, _mm256_mul_pd(sum, e));
  const __m256d neg = _mm256_cmp_pd(v, zero, _CMP_LT_OQ);
  const __m256d S = _mm256_andnot_pd(_mm256_or_pd(ruin, neg), v);
  e = _mm256_blendv_pd(en, e, ruin);
  _mm256_storeu_pd(equity + i, e);
  const __m128d lo = _mm256_castpd256_pd128(S);
  const __m128d hi = _mm256_extractf128_pd(S, 1);
  _mm_storel_pd(o0, lo);
  _mm_storeh_pd(o1, lo);
  _mm_storel_pd(o2, hi);
  _mm_storeh_pd(o3, hi);
}

// Sixteen paths an iteration, in four independent quads, so that the
// chains of their sums overlap; then eight, four, and one at a time.
template <int NC>
KOLV_TARGET_AVX2 void step_quads(const StepRun& r) {
  const int n = NC > 0 ? NC : r.nc;
  const double* c = r.c;
  const double* mult = r.mult;
  double* equity = r.equity;
  const Dest dst{r.out, r.at, r.stride};
  const int count = r.count;
  int i = 0;
  for (; i + 16 <= count; i += 16) {
    quad<NC>(c, n, mult, equity, dst, i);
    quad<NC>(c, n, mult, equity, dst, i + 4);
    quad<NC>(c, n, mult, equity, dst, i + 8);
    quad<NC>(c, n, mult, equity, dst, i + 12);
  }
  for (; i + 8 <= count; i += 8) {
    quad<NC>(c, n, mult, equity, dst, i);
    quad<NC>(c, n, mult, equity, dst, i + 4);
  }
  for (; i + 4 <= count; i += 4) quad<NC>(c, n, mult, equity, dst, i);
  for (; i < r.count; i++)
    *dst.to(i) = kolv_step_one<NC>(c, n, mult[i], equity[i]);
}

}  // namespace

void kolv_step_run_avx2(const StepRun& r) {
  if (!kolv_step_shapes(r.nc, [&](auto NC) {
        step_quads<decltype(NC)::value>(r);
      }))
    step_quads<0>(r);
}

#else

void kolv_step_run_avx2(const StepRun& r) { kolv_step_run_portable(r); }

#endif
