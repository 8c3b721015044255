// The AVX2 rendering of sum_prefix_build (sums.h holds the portable one
// and what both fill in): four addends at a time, then the running sums.
// Only the function here is compiled for AVX2, through its target
// attribute; kolv_avx2_enabled() chooses at run time.
#include "sums.h"

#include "avx2_kernels.h"

#if defined(__GNUC__) && defined(__x86_64__)

// What each addend adds to the running sum goes into pre first, four at
// a time, with no chain from one to the next: q/u is a whole number below
// 2^52, so q/u + 2^52 is exact, and its bits less those of 2^52 are q/u.
// The running sums then take one addition each, with no test on the way:
// an addend adds less than 2^63 and the running sum stays below 2^63 up to
// the entry where it saturates (the sum of q/u below 2^52, the count below
// 2^11 - 1), so the first one to saturate has bit 63 set and nothing before
// it wraps. Only when some running sum had bit 63 set, or the count of
// addends that give no q (counted on the way: their own field would carry
// into the sum's past 2^11 - 1) reached 2^11 - 1, does a second pass take
// the running sums again with the tests, each addend from the difference
// of two running sums (exact modulo 2^64).
KOLV_TARGET_AVX2 void sum_prefix_build_avx2(const double* x,
                                            std::ptrdiff_t stride, long long n,
                                            const SumGrid& g, uint64_t* pre) {
  if (!(g.E > 0)) {
    sum_prefix_build(x, stride, n, g, pre);
    return;
  }
  const double inv_u = 0x1p52 / g.E;  // 1/u, a power of two
  const __m256d E = _mm256_set1_pd(g.E), half = _mm256_set1_pd(g.half),
                inv = _mm256_set1_pd(inv_u), two52 = _mm256_set1_pd(0x1p52),
                sign = _mm256_set1_pd(-0.0);
  const __m256i base = _mm256_castpd_si256(two52), one = _mm256_set1_epi64x(1);
  long long i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d xv = _mm256_set_pd(x[(i + 3) * stride], x[(i + 2) * stride],
                                     x[(i + 1) * stride], x[i * stride]);
    const __m256d q = _mm256_sub_pd(_mm256_add_pd(xv, E), E);
    const __m256d r = _mm256_andnot_pd(sign, _mm256_sub_pd(xv, q));
    // q < E and |r| < u/2, false for NaN.
    const __m256d ok = _mm256_and_pd(_mm256_cmp_pd(q, E, _CMP_LT_OQ),
                                     _mm256_cmp_pd(r, half, _CMP_LT_OQ));
    const __m256d y =
        _mm256_add_pd(_mm256_mul_pd(_mm256_and_pd(ok, q), inv), two52);
    const __m256i w = _mm256_slli_epi64(
        _mm256_sub_epi64(_mm256_castpd_si256(y), base), SUM_PREFIX_SHIFT);
    _mm256_storeu_si256((__m256i*)(pre + i),
                        _mm256_blendv_epi8(one, w, _mm256_castpd_si256(ok)));
  }
  const uint64_t bits52 = (uint64_t)0x433 << 52;  // the bits of 2^52
  for (; i < n; i++) {
    const double xi = x[i * stride];
    const double q = (xi + g.E) - g.E;
    const bool ok = q < g.E && std::fabs(xi - q) < g.half;
    const double y = (ok ? q : 0.0) * inv_u + 0x1p52;
    uint64_t w;
    std::memcpy(&w, &y, sizeof w);
    pre[i] = ok ? (w - bits52) << SUM_PREFIX_SHIFT : 1;
  }
  const uint64_t full = ((uint64_t)1 << SUM_PREFIX_SHIFT) - 1;
  uint64_t acc = 0, seen = 0, bad = 0;
  for (i = 0; i < n; i++) {
    bad += pre[i] & 1;  // 1 for an addend that gives no q, else 0
    acc += pre[i];
    pre[i] = acc;
    seen |= acc;
  }
  if ((seen >> 63) == 0 && bad < full) return;
  uint64_t prev = 0;
  acc = 0;
  for (i = 0; i < n; i++) {
    acc += pre[i] - prev;
    prev = pre[i];
    if ((acc >> 63) != 0 || (acc & full) == full) break;
    pre[i] = acc;
  }
  for (; i < n; i++) pre[i] = SUM_PREFIX_SATURATED;
}

#else

void sum_prefix_build_avx2(const double* x, std::ptrdiff_t stride, long long n,
                           const SumGrid& g, uint64_t* pre) {
  sum_prefix_build(x, stride, n, g, pre);
}

#endif
