// What the units that hold AVX2 kernels share: the target attribute their
// functions are compiled with, and the fold of a block sum's lanes.
#ifndef KOLV_AVX2_KERNELS_H
#define KOLV_AVX2_KERNELS_H

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>

#include <algorithm>

#define KOLV_TARGET_AVX2 __attribute__((target("avx2")))

// A block sum's lanes folded: the lanes of Q summed (whole multiples of
// the grid's unit, so exact in any order; see sums.h) and the largest lane
// of m.
inline KOLV_TARGET_AVX2 void kolv_wide_fold(__m256d Q, __m256d m, double* Qo,
                                            double* mo) {
  double x[4];
  _mm256_storeu_pd(x, Q);
  *Qo = (x[0] + x[1]) + (x[2] + x[3]);
  _mm256_storeu_pd(x, m);
  *mo = std::max(std::max(x[0], x[1]), std::max(x[2], x[3]));
}
#endif

#endif
