// The pair kernels of probRD's evaluator, and the runs one path at a time:
// two paths in the two lanes, each sum taking the first path's lane and
// then the second's, the order of the plain walk one path after the other
// (failure.h gives the rule that judges a path fallen). The low-table
// entries they read: probrd_entry.h.
#ifndef KOLV_PROBRD_PAIRS_H
#define KOLV_PROBRD_PAIRS_H

#include "failure.h"
#include "lanes.h"
#include "probrd_entry.h"
#include "walk.h"

struct DrawdownPairs {
  double level;     // the fail level, 1 - lossLevel
  int H;
  double* sum;      // the call's sums, H entries each
  double* fail;

  // Any run, one path at a time.
  template <bool FROM_START>
  void run_paths(const WalkRun& r) {
    const int kk = r.k;
    const std::ptrdiff_t low_stride = r.low_stride(), s_stride = r.s_stride(),
                         ph_stride = r.ph_stride();
    for (int i = 0; i < r.count; i++) {
      const double* e = r.low + i * low_stride;
      const double* S = r.S + i * s_stride;
      const double* ph = r.ph + i * ph_stride;
      for (int q = 0; q < kk; q++) sum[q] = sum[q] + e[q];
      for (int q = 0; q < kk; q++) fail[q] = fail[q] + e[drawdown_entry_fail(kk, q)];
      double v = e[drawdown_entry_v(kk)];
      int failed = (int)e[drawdown_entry_failed(kk)];
      double pr = kk > 0 ? e[drawdown_entry_sum(kk - 1)] : 1.0;
      for (int m = kk; m < H; m++) {
        pr = m == 0 ? ph[0] : pr * ph[m - kk];
        failed = kolv_fail_step<FROM_START>(v, failed, level, H, m, S[m - kk]);
        sum[m] = sum[m] + pr;
        // +0.0 before the failing step, without a branch to mispredict.
        fail[m] = fail[m] + kolv_keep(failed <= m, pr);
      }
    }
  }

  // The later steps of an enumerated run of k >= 1 low steps whose low
  // sums are taken apart, two paths at a time (each step's sum and fail
  // take the first path, then the second), for at most KOLV_PAIR_LATER
  // later steps, whose rows (and their probabilities) the paths share.
  static constexpr int KOLV_PAIR_LATER = 64;
  template <bool FROM_START>
  void later_pairs(const WalkRun& r) {
    const int K = r.k, nh = r.H - K, E = drawdown_entry_size(K);
    const std::ptrdiff_t s_stride = r.s_stride();
    kolv_v2d hi[KOLV_PAIR_LATER], P2[KOLV_PAIR_LATER];
    for (int j = 0; j < nh; j++) {
      hi[j] = kolv_v2d{sum[K + j], fail[K + j]};
      P2[j] = kolv_v2d{r.ph[j], r.ph[j]};
    }
    const kolv_v2d one = {1.0, 1.0}, level2 = {level, level};
    const kolv_v2d none = {(double)H, (double)H};
    const auto add = [&](const double* ea, const double* eb, const double* Sa,
                         const double* Sb, bool both) {
      const int at_v = drawdown_entry_v(K), at_failed = drawdown_entry_failed(K);
      kolv_v2d pr = {ea[drawdown_entry_sum(K - 1)], eb[drawdown_entry_sum(K - 1)]};
      kolv_v2d v = {ea[at_v], eb[at_v]};
      kolv_v2d fm = kolv_lt(kolv_v2d{ea[at_failed], eb[at_failed]}, none);
      for (int j = 0; j < nh; j++) {
        pr = pr * P2[j];
        const kolv_v2d f = kolv_fail_step_lanes<FROM_START>(
            v, fm, kolv_v2d{Sa[j], Sb[j]}, pr, one, level2);
        hi[j] += kolv_lo(pr, f);
        if (both) hi[j] += kolv_hi(pr, f);
      }
    };
    int i = 0;
    for (; i + 2 <= r.count; i += 2) {
      const double* ea = r.low + (std::ptrdiff_t)i * E;
      const double* Sa = r.S + i * s_stride;
      add(ea, ea + E, Sa, Sa + s_stride, true);
    }
    if (i < r.count) {
      const double* ea = r.low + (std::ptrdiff_t)i * E;
      const double* Sa = r.S + i * s_stride;
      add(ea, ea, Sa, Sa, false);
    }
    for (int j = 0; j < nh; j++) {
      sum[K + j] = hi[j][0];
      fail[K + j] = hi[j][1];
    }
  }

  // Sampled batches (no low steps, step HPRs and probabilities of each
  // path's own), two paths at a time: each step's sum and fail take the
  // first path, then the second.
  template <bool FROM_START>
  void run_whole_pairs(const WalkRun& r) {
    const std::ptrdiff_t s_stride = r.s_stride(), ph_stride = r.ph_stride();
    const kolv_v2d one = {1.0, 1.0}, level2 = {level, level};
    const kolv_v2d none = {(double)H, (double)H};
    const kolv_v2d v0 = {r.low[0], r.low[0]}, failed0 = {r.low[1], r.low[1]};
    int i = 0;
    for (; i + 2 <= r.count; i += 2) {
      const double* Sa = r.S + i * s_stride;
      const double* Sb = Sa + s_stride;
      const double* pa = r.ph + i * ph_stride;
      const double* pb = pa + ph_stride;
      kolv_v2d pr = {pa[0], pb[0]}, v = v0, fm = kolv_lt(failed0, none);
      for (int m = 0; m < H; m++) {
        if (m > 0) pr = pr * kolv_v2d{pa[m], pb[m]};
        const kolv_v2d f = kolv_fail_step_lanes<FROM_START>(
            v, fm, kolv_v2d{Sa[m], Sb[m]}, pr, one, level2);
        kolv_v2d acc = {sum[m], fail[m]};
        acc += kolv_lo(pr, f);
        acc += kolv_hi(pr, f);
        sum[m] = acc[0];
        fail[m] = acc[1];
      }
    }
    if (i < r.count) {
      WalkRun last = r;
      last.count = r.count - i;
      last.S = r.S + i * s_stride;
      last.ph = r.ph + i * ph_stride;
      run_paths<FROM_START>(last);
    }
  }

  // Most low steps and later steps of the pair kernels.
  static constexpr int KOLV_PAIR_LOW = 8, KOLV_PAIR_TOP = 4;
  // Constants of a run for run_pairs.
  template <int NHC>
  struct PairConsts {
    kolv_v2d P2[kolv_room(NHC, KOLV_PAIR_TOP)], S2[kolv_room(NHC, KOLV_PAIR_TOP)];
    kolv_v2d one, level2, none;
  };

  // Path a and path b of run_pairs (b may be a again, with `both` false,
  // for the last path of an odd run).
  template <int KC, int NHC, bool FROM_START, bool SHARED_S>
  static inline __attribute__((always_inline)) void pair_add(
      kolv_v2d* lo, kolv_v2d* hi, const PairConsts<NHC>& c, const double* ea,
      const double* eb, const double* Sa, const double* Sb, bool both, int k,
      int nh) {
    const int K = KC == KOLV_ANY ? k : KC;
    const int NH = NHC == KOLV_ANY ? nh : NHC;
    const kolv_v2d* ra = (const kolv_v2d*)__builtin_assume_aligned(ea, 16);
    const kolv_v2d* rb = (const kolv_v2d*)__builtin_assume_aligned(eb, 16);
#pragma GCC unroll 8
    for (int t = 0; t < K; t++) lo[t] += ra[t];
    if (both) {
#pragma GCC unroll 8
      for (int t = 0; t < K; t++) lo[t] += rb[t];
    }
    if (NH == 0) return;
    const int at_v = drawdown_entry_v(K), at_failed = drawdown_entry_failed(K);
    kolv_v2d pr = {ea[drawdown_entry_sum(K - 1)], eb[drawdown_entry_sum(K - 1)]};
    kolv_v2d v = {ea[at_v], eb[at_v]};
    kolv_v2d fm = kolv_lt(kolv_v2d{ea[at_failed], eb[at_failed]}, c.none);
#pragma GCC unroll 16
    for (int j = 0; j < NH; j++) {
      pr = pr * c.P2[j];
      const kolv_v2d f = kolv_fail_step_lanes<FROM_START>(
          v, fm, SHARED_S ? c.S2[j] : kolv_v2d{Sa[j], Sb[j]}, pr, c.one, c.level2);
      hi[j] += kolv_lo(pr, f);
      if (both) hi[j] += kolv_hi(pr, f);
    }
  }

  // Runs of K low steps and NH later steps whose rows the paths share, two
  // paths at a time. The sums live in registers as pairs of lanes: the
  // low ones in the layout of an entry's first 2K doubles (sum of steps
  // 0..K-1, then fail of the same), the later ones as sum and fail of one
  // step. Each pair takes the first path, then the second. The step HPRs
  // are shared by the run (the fixed table) or each path's own.
  template <int KC, int NHC, bool FROM_START, bool SHARED_S>
  void run_pairs(const WalkRun& r) {
    const int K = KC == KOLV_ANY ? r.k : KC;
    const int NH = NHC == KOLV_ANY ? r.H - r.k : NHC;
    const int E = drawdown_entry_size(K);
    kolv_v2d lo[kolv_room(KC, KOLV_PAIR_LOW)], hi[kolv_room(NHC, KOLV_PAIR_TOP)];
    double* low_lane[2 * kolv_room(KC, KOLV_PAIR_LOW)];
    double* high_lane[2 * kolv_room(NHC, KOLV_PAIR_TOP)];
    for (int q = 0; q < K; q++) {
      low_lane[q] = sum + q;
      low_lane[K + q] = fail + q;
    }
    for (int q = 0; q < NH; q++) {
      high_lane[2 * q] = sum + K + q;
      high_lane[2 * q + 1] = fail + K + q;
    }
    for (int t = 0; t < K; t++)
      lo[t] = kolv_v2d{*low_lane[2 * t], *low_lane[2 * t + 1]};
    for (int t = 0; t < NH; t++)
      hi[t] = kolv_v2d{*high_lane[2 * t], *high_lane[2 * t + 1]};
    PairConsts<NHC> c;
    for (int j = 0; j < NH; j++) {
      c.P2[j] = kolv_v2d{r.ph[j], r.ph[j]};
      if (SHARED_S) c.S2[j] = kolv_v2d{r.S[j], r.S[j]};
    }
    const double Hd = H;
    c.one = kolv_v2d{1.0, 1.0};
    c.level2 = kolv_v2d{level, level};
    c.none = kolv_v2d{Hd, Hd};
    const std::ptrdiff_t s_stride = r.s_stride();
    int i = 0;
    for (; i + 2 <= r.count; i += 2) {
      const double* ea = r.low + (std::ptrdiff_t)i * E;
      const double* Sa = r.S + i * s_stride;
      pair_add<KC, NHC, FROM_START, SHARED_S>(lo, hi, c, ea, ea + E, Sa,
                                              Sa + s_stride, true, K, NH);
    }
    if (i < r.count) {
      const double* ea = r.low + (std::ptrdiff_t)i * E;
      const double* Sa = r.S + i * s_stride;
      pair_add<KC, NHC, FROM_START, SHARED_S>(lo, hi, c, ea, ea, Sa, Sa, false,
                                              K, NH);
    }
    for (int t = 0; t < K; t++) {
      *low_lane[2 * t] = lo[t][0];
      *low_lane[2 * t + 1] = lo[t][1];
    }
    for (int t = 0; t < NH; t++) {
      *high_lane[2 * t] = hi[t][0];
      *high_lane[2 * t + 1] = hi[t][1];
    }
  }

  // run_pairs for enumerated runs of 1 to 8 low steps and up to four steps
  // past the table. The shapes of the per-path source's runs with kernels
  // of their own are those its tables take for calls of 10^5 to 10^7
  // paths; shared step HPRs take this kernel only where the bounds kernels
  // do not apply, with the shape read at run time.
  template <bool FROM_START, bool SHARED_S>
  bool try_pairs(const WalkRun& r) {
    const int nh = r.H - r.k;
    if (r.k < 1 || r.k > KOLV_PAIR_LOW || nh < 0 || nh > KOLV_PAIR_TOP) return false;
    const auto shaped = [&](auto KN) {
      constexpr int kn = decltype(KN)::value;
      run_pairs<kolv_shape_a(kn), kolv_shape_b(kn), FROM_START, SHARED_S>(r);
    };
    if constexpr (!SHARED_S) {
      if (kolv_dispatch_among<kolv_shape(3, 1), kolv_shape(3, 2), kolv_shape(4, 2),
                              kolv_shape(4, 3), kolv_shape(6, 2), kolv_shape(6, 4),
                              kolv_shape(8, 3)>(kolv_shape(r.k, nh), shaped))
        return true;
    }
    run_pairs<KOLV_ANY, KOLV_ANY, FROM_START, SHARED_S>(r);
    return true;
  }

  // One path of the walk's long horizons, its step HPRs from s.next(row)
  // in step order: the operations of run_paths for one path with no low
  // steps.
  template <bool FROM_START, class Steps>
  void path(const int* d, const double* prob, Steps& s) {
    double v = 1.0, pr = 1.0;
    int failed = H;
    for (int m = 0; m < H; m++) {
      pr = m == 0 ? prob[d[0]] : pr * prob[d[m]];
      failed = kolv_fail_step<FROM_START>(v, failed, level, H, m, s.next(d[m]));
      sum[m] = sum[m] + pr;
      fail[m] = fail[m] + kolv_keep(failed <= m, pr);
    }
  }
};

#endif
