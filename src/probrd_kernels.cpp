// The kernels of probRD's runs with failure bounds in their portable
// rendering (probrd_avx2.cpp holds the AVX2 one), and the one dispatch
// through which the evaluator reaches both (probrd_kernels.h). Why they give the
// sums of the one-path-at-a-time walk: probrd.cpp.
#include "probrd_kernels.h"

#include <algorithm>
#include <cmath>

#include "lanes.h"
#include "probrd_entry.h"
#include "sums.h"

namespace {

// The portable rendering of the bounds kernel (probrd_bounds_avx2 is the
// AVX2 one): every path adds, for K > 0, the first 2K doubles of its entry
// (sum of steps 0..K-1, then fail of the same, +0.0 before its failing
// step) to K pairs of sums, and at each later step j the pair
// (probability, probability if failed by then) to (sum, fail) of that
// step, one path after the other. A path has failed by step k+j exactly
// when its v is at or below bound j; lane 0 of the comparison always
// holds, as v is never NaN.
template <int KC, int NHC>
void bounds_portable(const BoundsRun& b) {
  const int K = KC == KOLV_ANY ? b.k : KC;
  const int NH = NHC == KOLV_ANY ? b.nh : NHC;
  const int EK = drawdown_entry_size(K);
  kolv_v2d acc[kolv_room(KC, KOLV_BOUND_LOW)];
  kolv_v2d hi[kolv_room(NHC, KOLV_BOUND_STEPS)], P2[kolv_room(NHC, KOLV_BOUND_STEPS)],
      TX[kolv_room(NHC, KOLV_BOUND_STEPS)];
  const auto lane = [&](int c) -> double& {
    return c < K ? b.low_sum[c] : b.low_fail[c - K];
  };
  for (int t = 0; t < K; t++) acc[t] = kolv_v2d{lane(2 * t), lane(2 * t + 1)};
  for (int j = 0; j < NH; j++) {
    hi[j] = kolv_v2d{b.sum[j], b.fail[j]};
    P2[j] = kolv_v2d{b.ph[j], b.ph[j]};
    TX[j] = kolv_v2d{INFINITY, b.bound[j]};
  }
  for (long long i = 0; i < b.count; i++) {
    if (K > 0) {
      const kolv_v2d* x =
          (const kolv_v2d*)__builtin_assume_aligned(b.rows + i * EK, 16);
#pragma GCC unroll 12
      for (int t = 0; t < K; t++) acc[t] += x[t];
    }
    kolv_v2d pr = {b.a[i], b.a[i]};
    const kolv_v2d v = {b.v[i], b.v[i]};
#pragma GCC unroll 16
    for (int j = 0; j < NH; j++) {
      pr = pr * P2[j];
      hi[j] += kolv_and(kolv_le(v, TX[j]), pr);
    }
  }
  for (int t = 0; t < K; t++) {
    lane(2 * t) = acc[t][0];
    lane(2 * t + 1) = acc[t][1];
  }
  for (int j = 0; j < NH; j++) {
    b.sum[j] = hi[j][0];
    b.fail[j] = hi[j][1];
  }
}

// The portable rendering of the block kernel (probrd_blocks_avx2 is the
// AVX2 one): for the top NB of the NH later steps, the q and |r| (sums.h)
// of what each path adds to sum and to fail of the step, two paths at a
// time, one in each lane; an odd last path is paired with +0.0.
template <int NHC, int NBC, bool FAIL>
void blocks_portable(const BoundsRun& b, BoundsBlocks* out) {
  const int NH = NHC == KOLV_ANY ? b.nh : NHC;
  const int NB = NBC == KOLV_ANY ? out->nb : NBC;
  constexpr int MB = kolv_room(NBC, KOLV_BLOCK_TOP);
  kolv_v2d P2[kolv_room(NHC, KOLV_BOUND_STEPS)], B2[MB], Es[MB], Ef[MB], Qs[MB],
      ms[MB], Qf[MB], mf[MB];
  const kolv_v2d zero = {0.0, 0.0};
  for (int j = 0; j < NH; j++) P2[j] = kolv_v2d{b.ph[j], b.ph[j]};
  for (int t = 0; t < NB; t++) {
    const double bd = b.bound[NH - NB + t];
    B2[t] = kolv_v2d{bd, bd};
    Es[t] = kolv_v2d{out->Es[t], out->Es[t]};
    Ef[t] = kolv_v2d{out->Ef[t], out->Ef[t]};
    Qs[t] = ms[t] = Qf[t] = mf[t] = zero;
  }
  const auto round = [](kolv_v2d x, kolv_v2d E, kolv_v2d& Q, kolv_v2d& m) {
    const kolv_v2d q = (x + E) - E;
    Q += q;
    m = kolv_max(m, kolv_abs(x - q));
  };
  const auto pair = [&](kolv_v2d pr, kolv_v2d v) {
#pragma GCC unroll 16
    for (int j = 0; j < NH; j++) {
      pr = pr * P2[j];
      if (j >= NH - NB) {
        const int t = j - (NH - NB);
        round(pr, Es[t], Qs[t], ms[t]);
        if (FAIL) round(kolv_and(kolv_le(v, B2[t]), pr), Ef[t], Qf[t], mf[t]);
      }
    }
  };
  long long i = 0;
  for (; i + 2 <= b.count; i += 2) {
    kolv_v2d pr, v;
    __builtin_memcpy(&pr, b.a + i, sizeof pr);
    __builtin_memcpy(&v, b.v + i, sizeof v);
    pair(pr, v);
  }
  if (i < b.count) pair(kolv_v2d{b.a[i], 0.0}, kolv_v2d{b.v[i], 0.0});
  for (int t = 0; t < NB; t++) {
    out->Qs[t] = Qs[t][0] + Qs[t][1];
    out->ms[t] = std::max(ms[t][0], ms[t][1]);
    if (!FAIL) continue;
    out->Qf[t] = Qf[t][0] + Qf[t][1];
    out->mf[t] = std::max(mf[t][0], mf[t][1]);
  }
}

// The chunk kernel without AVX2: each chunk's addends are formed and then
// built as the table's chunks are.
void chunks_portable(const BoundsRun& b, bool of_fail, const SumGrid& g,
                     double* Q, double* m) {
  const int j = b.nh - 1;
  double x[SUM_RUN_CHUNK];
  for (long long i = 0, ch = 0; i < b.count; ch++) {
    const long long len = std::min<long long>(b.count - i, SUM_RUN_CHUNK);
    for (long long q = 0; q < len; q++)
      x[q] = probrd_later_addend(b, j, of_fail, i + q);
    sum_chunks_build(x, 1, len, g, Q + ch, m + ch);
    i += len;
  }
}

}  // namespace

void probrd_bounds_portable(const BoundsRun& b) {
  if (!probrd_bounds_shapes(b.k, b.nh, [&](auto KN) {
        constexpr int kn = decltype(KN)::value;
        bounds_portable<kolv_shape_a(kn), kolv_shape_b(kn)>(b);
      }))
    bounds_portable<KOLV_ANY, KOLV_ANY>(b);
}

void probrd_blocks_portable(const BoundsRun& b, BoundsBlocks* out) {
  const auto shaped = [&](auto S) {
    constexpr int s = decltype(S)::value;
    if (out->sum_only)
      blocks_portable<kolv_shape_a(s), kolv_shape_b(s), false>(b, out);
    else
      blocks_portable<kolv_shape_a(s), kolv_shape_b(s), true>(b, out);
  };
  if (probrd_blocks_shapes(b.nh, out->nb, shaped)) return;
  if (out->sum_only)
    blocks_portable<KOLV_ANY, KOLV_ANY, false>(b, out);
  else
    blocks_portable<KOLV_ANY, KOLV_ANY, true>(b, out);
}

void probrd_chunks_portable(const BoundsRun& b, bool of_fail, const SumGrid& g,
                            double* Q, double* m) {
  chunks_portable(b, of_fail, g, Q, m);
}
