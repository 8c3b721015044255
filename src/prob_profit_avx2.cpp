// The AVX2 rendering of prob_profit's block sums (prob_profit_kernels.h): the same
// q and |r| as the portable kernel in prob_profit.cpp, four paths in the
// lanes of a vector and two vectors at a time. Only the functions here are
// compiled for AVX2, through their target attribute; kolv_avx2_enabled()
// chooses at run time.
#include "prob_profit_kernels.h"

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

// The lanes of the sums into b->out.
template <bool SAME>
inline KOLV_TARGET_AVX2 __attribute__((always_inline)) void wide_out(
    const WideSums& w, ProfitBlocks* b) {
  kolv_wide_fold(w.Qt, w.mt, b->out, b->out + 1);
  kolv_wide_fold(w.Qh, w.mh, b->out + 2, b->out + 3);
  if (SAME) b->out[3] = b->out[1];
}

template <int NH, bool SAME>
KOLV_TARGET_AVX2 void blocks_wide(ProfitBlocks* b) {
  __m256d S4[NH > 0 ? NH : 1];
  for (int m = 0; m < NH; m++) S4[m] = _mm256_set1_pd(b->S[m]);
  const __m256d tg = _mm256_set1_pd(b->target), Et = _mm256_set1_pd(b->Et),
                Eh = _mm256_set1_pd(b->Eh), sign = _mm256_set1_pd(-0.0),
                zero = _mm256_setzero_pd();
  WideSums w = {zero, zero, zero, zero};  // as in turns_wide
  int i = 0;
  for (; i + 8 <= b->count; i += 8) {
    wide_quad<NH, SAME>(w, _mm256_loadu_pd(b->low + i),
                        _mm256_loadu_pd(b->P + i), S4, tg, Et, Eh, sign);
    wide_quad<NH, SAME>(w, _mm256_loadu_pd(b->low + i + 4),
                        _mm256_loadu_pd(b->P + i + 4), S4, tg, Et, Eh, sign);
  }
  for (; i < b->count; i += 4) {
    // The last paths padded with +0.0 (probability 0 adds q = 0).
    double g4[4] = {0, 0, 0, 0}, p4[4] = {0, 0, 0, 0};
    for (int q = 0; q < 4 && i + q < b->count; q++) {
      g4[q] = b->low[i + q];
      p4[q] = b->P[i + q];
    }
    wide_quad<NH, SAME>(w, _mm256_loadu_pd(g4), _mm256_loadu_pd(p4), S4, tg,
                        Et, Eh, sign);
  }
  wide_out<SAME>(w, b);
}

// The paths turn by turn of the lowest digit, their probabilities formed
// as they are taken: the turn's shared product times the row's entry of
// prob, the one product that forms them in the walk. A turn's last paths
// that do not fill a vector take masked lanes, with probability and low
// product +0.0 (which add q = 0), and read nothing past the turn.
template <int NH, bool SAME>
KOLV_TARGET_AVX2 void turns_wide(ProfitBlocks* b) {
  __m256d S4[NH > 0 ? NH : 1];
  for (int m = 0; m < NH; m++) S4[m] = _mm256_set1_pd(b->S[m]);
  const __m256d tg = _mm256_set1_pd(b->target), Et = _mm256_set1_pd(b->Et),
                Eh = _mm256_set1_pd(b->Eh), sign = _mm256_set1_pd(-0.0),
                zero = _mm256_setzero_pd();
  const __m256i lane = _mm256_set_epi64x(3, 2, 1, 0);
  // One set of sums: a vector of paths takes longer than the latency of
  // an addition, and a second set would not stay in registers.
  WideSums w = {zero, zero, zero, zero};
  const double* low = b->low;
  const double* turn = b->turn;
  const int B = b->B;
  int left = b->count, a = b->d0;
  while (left > 0) {
    const int len = std::min(B - a, left);
    const __m256d t1 = _mm256_set1_pd(*turn++);
    const double* pr = b->prob + a;
    int q = 0;
    for (; q + 8 <= len; q += 8) {
      wide_quad<NH, SAME>(w, _mm256_loadu_pd(low + q),
                          _mm256_mul_pd(t1, _mm256_loadu_pd(pr + q)), S4, tg,
                          Et, Eh, sign);
      wide_quad<NH, SAME>(w, _mm256_loadu_pd(low + q + 4),
                          _mm256_mul_pd(t1, _mm256_loadu_pd(pr + q + 4)), S4,
                          tg, Et, Eh, sign);
    }
    if (q + 4 <= len) {
      wide_quad<NH, SAME>(w, _mm256_loadu_pd(low + q),
                          _mm256_mul_pd(t1, _mm256_loadu_pd(pr + q)), S4, tg,
                          Et, Eh, sign);
      q += 4;
    }
    if (q < len) {
      const __m256i mask =
          _mm256_cmpgt_epi64(_mm256_set1_epi64x(len - q), lane);
      const __m256d P = _mm256_and_pd(
          _mm256_castsi256_pd(mask),
          _mm256_mul_pd(t1, _mm256_maskload_pd(pr + q, mask)));
      wide_quad<NH, SAME>(w, _mm256_maskload_pd(low + q, mask), P, S4, tg,
                          Et, Eh, sign);
    }
    low += len;
    left -= len;
    a = 0;
  }
  wide_out<SAME>(w, b);
}

}  // namespace

void prob_profit_blocks_avx2(ProfitBlocks* b) {
  kolv_dispatch<0, KOLV_PROFIT_STEPS>(b->nh, [&](auto NH) {
    constexpr int nh = decltype(NH)::value;
    if (b->turn) {
      if (b->same)
        turns_wide<nh, true>(b);
      else
        turns_wide<nh, false>(b);
    } else if (b->same) {
      blocks_wide<nh, true>(b);
    } else {
      blocks_wide<nh, false>(b);
    }
  });
}

#else

void prob_profit_blocks_avx2(ProfitBlocks*) {}

#endif
