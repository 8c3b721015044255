// The AVX2 rendering of probRD's runs with failure bounds (probrd.cpp
// holds the portable one and the argument that both give the sums of the
// one-path-at-a-time walk). Only the functions here are compiled for AVX2,
// through their target attribute; the library keeps the portable flags,
// and kolv_avx2_enabled() chooses at run time.
#include "probrd_kernels.h"

#include <algorithm>
#include <cmath>

#include "avx2_kernels.h"
#include "lanes.h"
#include "probrd_entry.h"
#include "sums.h"

#if defined(__GNUC__) && defined(__x86_64__)

namespace {

// One path's first 2K doubles of its entry added to the accumulators: NY
// vectors of four and, when 2K is not a multiple of four, a last pair.
template <int KC>
inline KOLV_TARGET_AVX2 __attribute__((always_inline)) void wide_row(
    __m256d* acc, __m128d& accx, const double* x, int k) {
  const int K = KC == KOLV_ANY ? k : KC;
  const int W = 2 * K, NY = W / 4, NX = (W % 4) / 2;
#pragma GCC unroll 8
  for (int t = 0; t < NY; t++)
    acc[t] = _mm256_add_pd(acc[t], _mm256_loadu_pd(x + 4 * t));
  if (NX) accx = _mm_add_pd(accx, _mm_loadu_pd(x + 4 * NY));
}

// c[p] = (x[0][p], x[1][p], x[2][p], x[3][p]): the lanes of four vectors
// regrouped by lane.
inline KOLV_TARGET_AVX2 __attribute__((always_inline)) void transpose4(
    const __m256d* x, __m256d* c) {
  const __m256d t0 = _mm256_unpacklo_pd(x[0], x[1]);
  const __m256d t1 = _mm256_unpackhi_pd(x[0], x[1]);
  const __m256d t2 = _mm256_unpacklo_pd(x[2], x[3]);
  const __m256d t3 = _mm256_unpackhi_pd(x[2], x[3]);
  c[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
  c[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
  c[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
  c[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// Every path adds, for K > 0, the first 2K doubles of its entry (its fail
// lanes are +0.0 before its failing step) and, at each later step j, its
// probability to sum and, if it has failed by then, to fail of that step,
// one path after the other.
//
// With three later steps or more, four paths at a time: their probabilities
// of step j in the four lanes of one vector (each lane the chain of its own
// path), regrouped into one vector per path over four consecutive steps,
// which is added to the sums of those steps: the first path, then the
// second, the third and the fourth, as one at a time. The last steps of a
// group past the horizon are padded and never stored. The paths left over
// go one at a time, with the pair (probability, probability if failed) of
// one step in the two lanes (lane 0 of the comparison always holds, as v is
// never NaN).
template <int KC, int NHC>
KOLV_TARGET_AVX2 void bounds_wide(const BoundsRun& b) {
  const int K = KC == KOLV_ANY ? b.k : KC;
  const int NH = NHC == KOLV_ANY ? b.nh : NHC;
  const int W = 2 * K, NY = W / 4, NX = (W % 4) / 2, EK = drawdown_entry_size(K);
  // Room for the largest shape a kernel of this instantiation takes.
  constexpr int MW = 2 * kolv_room(KC, KOLV_BOUND_LOW);
  constexpr int MH = kolv_room(NHC, KOLV_BOUND_STEPS);
  constexpr int MG = (MH + 3) / 4;
  double* const sum = b.sum;
  double* const fail = b.fail;
  double* lane[MW];
  for (int q = 0; q < K; q++) {
    lane[q] = b.low_sum + q;
    lane[K + q] = b.low_fail + q;
  }
  __m256d acc[MW / 4 > 0 ? MW / 4 : 1];
  __m128d accx = _mm_setzero_pd();
  for (int t = 0; t < NY; t++)
    acc[t] = _mm256_set_pd(*lane[4 * t + 3], *lane[4 * t + 2],
                           *lane[4 * t + 1], *lane[4 * t]);
  if (NX) accx = _mm_set_pd(*lane[4 * NY + 1], *lane[4 * NY]);
  __m128d hi[MH], P2[MH], TX[MH];
  for (int j = 0; j < NH; j++) {
    hi[j] = _mm_set_pd(fail[j], sum[j]);
    P2[j] = _mm_set1_pd(b.ph[j]);
    TX[j] = _mm_set_pd(b.bound[j], INFINITY);
  }
  const int G = (NH + 3) / 4;
  __m256d sumG[MG], failG[MG], P4[4 * MG], B4[4 * MG];
  {
    double s4[4 * MG], f4[4 * MG];
    for (int j = 0; j < 4 * G; j++) {
      s4[j] = j < NH ? sum[j] : 0.0;
      f4[j] = j < NH ? fail[j] : 0.0;
      P4[j] = _mm256_set1_pd(j < NH ? b.ph[j] : 1.0);
      B4[j] = _mm256_set1_pd(j < NH ? b.bound[j] : -INFINITY);
    }
    for (int g = 0; g < G; g++) {
      sumG[g] = _mm256_loadu_pd(s4 + 4 * g);
      failG[g] = _mm256_loadu_pd(f4 + 4 * g);
    }
  }
  long long i = 0;
  // (With one or two later steps the pairs below do as well.)
  for (; NH >= 3 && i + 4 <= b.count; i += 4) {
    if (K > 0) {
      const double* r0 = b.rows + i * EK;
      wide_row<KC>(acc, accx, r0, K);
      wide_row<KC>(acc, accx, r0 + EK, K);
      wide_row<KC>(acc, accx, r0 + 2 * EK, K);
      wide_row<KC>(acc, accx, r0 + 3 * EK, K);
    }
    __m256d pr = _mm256_loadu_pd(b.a + i);
    const __m256d v = _mm256_loadu_pd(b.v + i);
#pragma GCC unroll 4
    for (int g = 0; g < G; g++) {
      __m256d p[4], f[4], c[4];
#pragma GCC unroll 4
      for (int t = 0; t < 4; t++) {
        pr = _mm256_mul_pd(pr, P4[4 * g + t]);
        p[t] = pr;
        f[t] = _mm256_and_pd(_mm256_cmp_pd(v, B4[4 * g + t], _CMP_LE_OQ), pr);
      }
      transpose4(p, c);
      sumG[g] = _mm256_add_pd(sumG[g], c[0]);
      sumG[g] = _mm256_add_pd(sumG[g], c[1]);
      sumG[g] = _mm256_add_pd(sumG[g], c[2]);
      sumG[g] = _mm256_add_pd(sumG[g], c[3]);
      transpose4(f, c);
      failG[g] = _mm256_add_pd(failG[g], c[0]);
      failG[g] = _mm256_add_pd(failG[g], c[1]);
      failG[g] = _mm256_add_pd(failG[g], c[2]);
      failG[g] = _mm256_add_pd(failG[g], c[3]);
    }
  }
  {
    double s4[4 * MG], f4[4 * MG];
    for (int g = 0; g < G; g++) {
      _mm256_storeu_pd(s4 + 4 * g, sumG[g]);
      _mm256_storeu_pd(f4 + 4 * g, failG[g]);
    }
    for (int j = 0; j < NH; j++) hi[j] = _mm_set_pd(f4[j], s4[j]);
  }
  for (; i < b.count; i++) {
    if (K > 0) wide_row<KC>(acc, accx, b.rows + i * EK, K);
    __m128d pr = _mm_loaddup_pd(b.a + i);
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
    sum[j] = x[0];
    fail[j] = x[1];
  }
}

// One addend vector's q and |r| on the grid whose E is in every lane of E
// (sums.h).
inline KOLV_TARGET_AVX2 __attribute__((always_inline)) void wide_round(
    __m256d x, __m256d E, __m256d sign, __m256d& Q, __m256d& m) {
  const __m256d q = _mm256_sub_pd(_mm256_add_pd(x, E), E);
  Q = _mm256_add_pd(Q, q);
  m = _mm256_max_pd(m, _mm256_andnot_pd(sign, _mm256_sub_pd(x, q)));
}

struct WideBlocks {
  __m256d Qs[KOLV_BLOCK_TOP], ms[KOLV_BLOCK_TOP];
  __m256d Qf[KOLV_BLOCK_TOP], mf[KOLV_BLOCK_TOP];
};

// Four paths of the block kernel, one in each lane.
template <int NHC, int NBC, bool FAIL>
inline KOLV_TARGET_AVX2 __attribute__((always_inline)) void wide_quad(
    WideBlocks& w, __m256d pr, __m256d v, const __m256d* P4,
    const __m256d* B4, const __m256d* Es, const __m256d* Ef, __m256d sign,
    int nh, int nb) {
  const int NH = NHC == KOLV_ANY ? nh : NHC;
  const int NB = NBC == KOLV_ANY ? nb : NBC;
#pragma GCC unroll 16
  for (int j = 0; j < NH; j++) {
    pr = _mm256_mul_pd(pr, P4[j]);
    if (j >= NH - NB) {
      const int t = j - (NH - NB);
      wide_round(pr, Es[t], sign, w.Qs[t], w.ms[t]);
      if (FAIL) {
        const __m256d f =
            _mm256_and_pd(_mm256_cmp_pd(v, B4[t], _CMP_LE_OQ), pr);
        wide_round(f, Ef[t], sign, w.Qf[t], w.mf[t]);
      }
    }
  }
}

// The block kernel (probrd.cpp): four paths at a time, one in each lane;
// the paths past the last group of four are padded with +0.0. Without FAIL
// only sum's blocks.
template <int NHC, int NBC, bool FAIL>
KOLV_TARGET_AVX2 void blocks_wide(const BoundsRun& b, BoundsBlocks* out) {
  const int NH = NHC == KOLV_ANY ? b.nh : NHC;
  const int NB = NBC == KOLV_ANY ? out->nb : NBC;
  __m256d P4[kolv_room(NHC, KOLV_BOUND_STEPS)], B4[kolv_room(NBC, KOLV_BLOCK_TOP)],
      Es[kolv_room(NBC, KOLV_BLOCK_TOP)], Ef[kolv_room(NBC, KOLV_BLOCK_TOP)];
  const __m256d sign = _mm256_set1_pd(-0.0), zero = _mm256_setzero_pd();
  WideBlocks w;
  for (int j = 0; j < NH; j++) P4[j] = _mm256_set1_pd(b.ph[j]);
  for (int t = 0; t < NB; t++) {
    B4[t] = _mm256_set1_pd(b.bound[NH - NB + t]);
    Es[t] = _mm256_set1_pd(out->Es[t]);
    Ef[t] = _mm256_set1_pd(out->Ef[t]);
    w.Qs[t] = w.ms[t] = w.Qf[t] = w.mf[t] = zero;
  }
  long long i = 0;
  if (NB == 1) {
    // Two sets of accumulators, eight paths at a time: the blocks' sums of
    // q come out the same in any order (sums.h), and two chains of
    // additions run at once.
    WideBlocks w2;
    w2.Qs[0] = w2.ms[0] = w2.Qf[0] = w2.mf[0] = zero;
    for (; i + 8 <= b.count; i += 8) {
      wide_quad<NHC, NBC, FAIL>(w, _mm256_loadu_pd(b.a + i),
                              _mm256_loadu_pd(b.v + i), P4, B4, Es, Ef, sign, NH, NB);
      wide_quad<NHC, NBC, FAIL>(w2, _mm256_loadu_pd(b.a + i + 4),
                              _mm256_loadu_pd(b.v + i + 4), P4, B4, Es, Ef,
                              sign, NH, NB);
    }
    w.Qs[0] = _mm256_add_pd(w.Qs[0], w2.Qs[0]);
    w.ms[0] = _mm256_max_pd(w.ms[0], w2.ms[0]);
    if (FAIL) {
      w.Qf[0] = _mm256_add_pd(w.Qf[0], w2.Qf[0]);
      w.mf[0] = _mm256_max_pd(w.mf[0], w2.mf[0]);
    }
  }
  for (; i + 4 <= b.count; i += 4)
    wide_quad<NHC, NBC, FAIL>(w, _mm256_loadu_pd(b.a + i),
                            _mm256_loadu_pd(b.v + i), P4, B4, Es, Ef, sign, NH, NB);
  if (i < b.count) {
    double a4[4] = {0, 0, 0, 0}, v4[4] = {0, 0, 0, 0};
    for (int q = 0; i + q < b.count; q++) {
      a4[q] = b.a[i + q];
      v4[q] = b.v[i + q];
    }
    wide_quad<NHC, NBC, FAIL>(w, _mm256_loadu_pd(a4), _mm256_loadu_pd(v4), P4,
                            B4, Es, Ef, sign, NH, NB);
  }
  for (int t = 0; t < NB; t++) {
    kolv_wide_fold(w.Qs[t], w.ms[t], out->Qs + t, out->ms + t);
    if (FAIL) kolv_wide_fold(w.Qf[t], w.mf[t], out->Qf + t, out->mf + t);
  }
}

// The chunk kernel (probrd.cpp): eight paths at a time in two sets of
// lanes, folded at each chunk's end; a chunk's last paths, short of a group
// of four, are padded with +0.0.
template <int NH, bool FAIL>
KOLV_TARGET_AVX2 void chunks_wide(const BoundsRun& b, double E, double* Q,
                                  double* m) {
  static_assert(SUM_RUN_CHUNK % 8 == 0, "a chunk is whole groups of eight");
  __m256d P4[NH];
  for (int j = 0; j < NH; j++) P4[j] = _mm256_set1_pd(b.ph[j]);
  const __m256d B4 = _mm256_set1_pd(b.bound[NH - 1]), E4 = _mm256_set1_pd(E),
                sign = _mm256_set1_pd(-0.0), zero = _mm256_setzero_pd();
  const auto quad = [&](__m256d pr, __m256d v, __m256d& Qc, __m256d& mc)
      KOLV_TARGET_AVX2 __attribute__((always_inline)) {
#pragma GCC unroll 16
    for (int j = 0; j < NH; j++) pr = _mm256_mul_pd(pr, P4[j]);
    if (FAIL) pr = _mm256_and_pd(_mm256_cmp_pd(v, B4, _CMP_LE_OQ), pr);
    wide_round(pr, E4, sign, Qc, mc);
  };
  long long i = 0, c = 0;
  while (i < b.count) {
    const long long end = std::min<long long>(b.count, i + SUM_RUN_CHUNK);
    __m256d Q0 = zero, m0 = zero, Q1 = zero, m1 = zero;
    for (; i + 8 <= end; i += 8) {
      quad(_mm256_loadu_pd(b.a + i), _mm256_loadu_pd(b.v + i), Q0, m0);
      quad(_mm256_loadu_pd(b.a + i + 4), _mm256_loadu_pd(b.v + i + 4), Q1,
           m1);
    }
    for (; i < end; i += 4) {
      double a4[4] = {0, 0, 0, 0}, v4[4] = {0, 0, 0, 0};
      for (int q = 0; q < 4 && i + q < end; q++) {
        a4[q] = b.a[i + q];
        v4[q] = b.v[i + q];
      }
      quad(_mm256_loadu_pd(a4), _mm256_loadu_pd(v4), Q0, m0);
    }
    i = end;
    kolv_wide_fold(_mm256_add_pd(Q0, Q1), _mm256_max_pd(m0, m1), Q + c,
                   m + c);
    c++;
  }
}

}  // namespace

void probrd_bounds_avx2(const BoundsRun& b) {
  if (!probrd_bounds_shapes(b.k, b.nh, [&](auto KN) {
        constexpr int kn = decltype(KN)::value;
        bounds_wide<kolv_shape_a(kn), kolv_shape_b(kn)>(b);
      }))
    bounds_wide<KOLV_ANY, KOLV_ANY>(b);
}

void probrd_blocks_avx2(const BoundsRun& b, BoundsBlocks* out) {
  const auto shaped = [&](auto S) {
    constexpr int s = decltype(S)::value;
    if (out->sum_only)
      blocks_wide<kolv_shape_a(s), kolv_shape_b(s), false>(b, out);
    else
      blocks_wide<kolv_shape_a(s), kolv_shape_b(s), true>(b, out);
  };
  if (probrd_blocks_shapes(b.nh, out->nb, shaped)) return;
  if (out->sum_only)
    blocks_wide<KOLV_ANY, KOLV_ANY, false>(b, out);
  else
    blocks_wide<KOLV_ANY, KOLV_ANY, true>(b, out);
}

void probrd_chunks_avx2(const BoundsRun& b, bool of_fail, double E,
                        double* Q, double* m) {
  kolv_dispatch<1, KOLV_BOUND_STEPS>(b.nh, [&](auto NH) {
    constexpr int nh = decltype(NH)::value;
    if (of_fail)
      chunks_wide<nh, true>(b, E, Q, m);
    else
      chunks_wide<nh, false>(b, E, Q, m);
  });
}

#else

void probrd_blocks_avx2(const BoundsRun&, BoundsBlocks*) {}
void probrd_chunks_avx2(const BoundsRun&, bool, double, double*, double*) {}
void probrd_bounds_avx2(const BoundsRun&) {}

#endif
