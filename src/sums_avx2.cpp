// The AVX2 rendering of sum_chunks_build (sums.h holds the portable one
// and what both fill in): each chunk's addends four at a time, in two sets
// of lanes, folded at the chunk's end. Only the function here is compiled
// for AVX2, through its target attribute; kolv_avx2_enabled() chooses at
// run time.
#include "sums.h"

#include "avx2_kernels.h"

#if defined(__GNUC__) && defined(__x86_64__)

namespace {

// Four addends, x[0], x[stride], x[2 * stride] and x[3 * stride], taken
// into a chunk's lanes of Q and m on the grid whose E is in every lane of E.
inline KOLV_TARGET_AVX2 __attribute__((always_inline)) void chunk_quad(
    const double* x, std::ptrdiff_t stride, __m256d E, __m256d sign,
    __m256d& Q, __m256d& m) {
  const __m256d xv =
      _mm256_set_pd(x[3 * stride], x[2 * stride], x[stride], x[0]);
  const __m256d q = _mm256_sub_pd(_mm256_add_pd(xv, E), E);
  Q = _mm256_add_pd(Q, q);
  m = _mm256_max_pd(m, _mm256_andnot_pd(sign, _mm256_sub_pd(xv, q)));
}

}  // namespace

KOLV_TARGET_AVX2 void sum_chunks_build_avx2(const double* x,
                                            std::ptrdiff_t stride,
                                            long long n, const SumGrid& g,
                                            double* Q, double* m) {
  static_assert(SUM_RUN_CHUNK % 8 == 0, "a chunk is whole groups of eight");
  const __m256d E = _mm256_set1_pd(g.E), sign = _mm256_set1_pd(-0.0),
                zero = _mm256_setzero_pd();
  long long i = 0, c = 0;
  for (; i + SUM_RUN_CHUNK <= n; i += SUM_RUN_CHUNK, c++) {
    __m256d Q0 = zero, m0 = zero, Q1 = zero, m1 = zero;
    for (int j = 0; j < SUM_RUN_CHUNK; j += 8) {
      const double* p = x + (i + j) * stride;
      chunk_quad(p, stride, E, sign, Q0, m0);
      chunk_quad(p + 4 * stride, stride, E, sign, Q1, m1);
    }
    kolv_wide_fold(_mm256_add_pd(Q0, Q1), _mm256_max_pd(m0, m1), Q + c,
                   m + c);
  }
  if (i < n) sum_chunks_build(x + i * stride, stride, n - i, g, Q + c, m + c);
}

#else

void sum_chunks_build_avx2(const double* x, std::ptrdiff_t stride,
                           long long n, const SumGrid& g, double* Q,
                           double* m) {
  sum_chunks_build(x, stride, n, g, Q, m);
}

#endif
