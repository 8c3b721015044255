// The AVX2 rendering of prob_profit's block sums (prob_profit.h): the same
// q and |r| as the portable kernel in prob_profit.cpp, four paths in the
// lanes of a vector and two vectors at a time. Only the functions here are
// compiled for AVX2, through their target attribute; kolv_avx2_enabled()
// chooses at run time.
#include "prob_profit.h"

#include <algorithm>
#include <cmath>

#include "avx2_kernels.h"
#include "lanes.h"

#if defined(__GNUC__) && defined(__x86_64__)

namespace {

struct WideSums {
  __m256d Qt, mt, Qh, mh;
};

// Four paths: their final equities, then the q and |r| of their addends.
template <int NH, bool SAME>
inline KOLV_TARGET_AVX2 __attribute__((always_inline)) void wide_quad(
    WideSums& w, __m256d G, __m256d P, const __m256d* S4, __m256d tg,
    __m256d Et, __m256d Eh, __m256d sign) {
#pragma GCC unroll 16
  for (int m = 0; m < NH; m++) G = _mm256_mul_pd(G, S4[m]);
  const __m256d reach = _mm256_cmp_pd(tg, G, _CMP_LE_OQ);
  const __m256d qt = _mm256_sub_pd(_mm256_add_pd(P, Et), Et);
  w.Qt = _mm256_add_pd(w.Qt, qt);
  w.mt = _mm256_max_pd(w.mt, _mm256_andnot_pd(sign, _mm256_sub_pd(P, qt)));
  if (SAME) {
    w.Qh = _mm256_add_pd(w.Qh, _mm256_and_pd(reach, qt));
  } else {
    const __m256d x = _mm256_and_pd(reach, P);
    const __m256d qh = _mm256_sub_pd(_mm256_add_pd(x, Eh), Eh);
    w.Qh = _mm256_add_pd(w.Qh, qh);
    w.mh = _mm256_max_pd(w.mh, _mm256_andnot_pd(sign, _mm256_sub_pd(x, qh)));
  }
}

template <int NH, bool SAME>
KOLV_TARGET_AVX2 void blocks_wide(ProfitBlocks* b) {
  __m256d S4[NH > 0 ? NH : 1];
  for (int m = 0; m < NH; m++) S4[m] = _mm256_set1_pd(b->S[m]);
  const __m256d tg = _mm256_set1_pd(b->target), Et = _mm256_set1_pd(b->Et),
                Eh = _mm256_set1_pd(b->Eh), sign = _mm256_set1_pd(-0.0),
                zero = _mm256_setzero_pd();
  WideSums w0 = {zero, zero, zero, zero}, w1 = w0;
  int i = 0;
  for (; i + 8 <= b->count; i += 8) {
    wide_quad<NH, SAME>(w0, _mm256_loadu_pd(b->low + i),
                        _mm256_loadu_pd(b->P + i), S4, tg, Et, Eh, sign);
    wide_quad<NH, SAME>(w1, _mm256_loadu_pd(b->low + i + 4),
                        _mm256_loadu_pd(b->P + i + 4), S4, tg, Et, Eh, sign);
  }
  for (; i < b->count; i += 4) {
    // The last paths padded with +0.0 (probability 0 adds q = 0).
    double g4[4] = {0, 0, 0, 0}, p4[4] = {0, 0, 0, 0};
    for (int q = 0; q < 4 && i + q < b->count; q++) {
      g4[q] = b->low[i + q];
      p4[q] = b->P[i + q];
    }
    wide_quad<NH, SAME>(w0, _mm256_loadu_pd(g4), _mm256_loadu_pd(p4), S4, tg,
                        Et, Eh, sign);
  }
  kolv_wide_fold(_mm256_add_pd(w0.Qt, w1.Qt), _mm256_max_pd(w0.mt, w1.mt),
            b->out, b->out + 1);
  kolv_wide_fold(_mm256_add_pd(w0.Qh, w1.Qh), _mm256_max_pd(w0.mh, w1.mh),
            b->out + 2, b->out + 3);
  if (SAME) b->out[3] = b->out[1];
}

}  // namespace

void prob_profit_blocks_avx2(ProfitBlocks* b) {
  kolv_dispatch<0, KOLV_PROFIT_STEPS>(b->nh, [&](auto NH) {
    constexpr int nh = decltype(NH)::value;
    if (b->same)
      blocks_wide<nh, true>(b);
    else
      blocks_wide<nh, false>(b);
  });
}

#else

void prob_profit_blocks_avx2(ProfitBlocks*) {}

#endif
