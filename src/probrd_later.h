// The later-step cache of probRD's evaluator: the sums of the later
// steps of the bounds runs (the steps past the low table, whose rows a
// run's paths share) when the low sums are taken as blocks.
//
// Step k+j (j < H-k-1) adds, over a run, addends that depend only on the
// rows of steps 0..k+j, so the same block of addends comes back every
// B^(j+1) runs: the lowest `cached` later steps take a whole run's
// block of each of their two sums from a cache of slots, one per row
// combination of steps k..k+j (the low digits of the run's number
// high = path number / B^k; LaterSlot). The top later steps (at most
// KOLV_BLOCK_TOP) take their blocks per run. A run over part of the table
// (where the range starts or ends inside a pass, or in a table of more
// entries than a run holds) adds its cached sums one path at a time.
#ifndef KOLV_PROBRD_LATER_H
#define KOLV_PROBRD_LATER_H

#include <algorithm>
#include <cmath>

#include "lanes.h"
#include "probrd_kernels.h"
#include "probrd_low_sums.h"
#include "sums.h"
#include "walk_scratch.h"

// One slot of the cache: for one row combination of the steps k..k+j past
// the table, the blocks of step k+j's two sums (for each, the E of the grid
// its block was made on, -1 while none is; the limit, sums.h, of the sums
// that take it there; its Q), then the step's failure bound and the
// quotient and the largest quotient behind its guess (fail_bound.h; NaN
// until first needed).
struct LaterSlot {
  double sum_E, sum_limit, sum_Q;
  double fail_E, fail_limit, fail_Q;
  double bound, guess_x, guess;
};

struct DrawdownLaterSteps {
  const DrawdownLowSums* lows = nullptr;
  const double* low_a = nullptr;  // each entry's probability of its k steps
  int b_rows = 0;                 // outcome rows
  // Whether the later steps take blocks (false: one addition per path),
  // and how many of them take theirs from the cache.
  bool on = false;
  int cached = 0;
  LaterSlot* slots = nullptr;
  long long slot_at[KOLV_BOUND_STEPS];  // first slot of step k+j
  // The run's slots (run_slots): slot_of[j] for step k+j, and the path
  // number of the table pass they stand for (-1: none yet).
  long long high_start = -1;
  long long slot_of[KOLV_BOUND_STEPS];
  // With `on`, the by_v_n entries with the smallest v: each one's
  // probability of its k steps and its v again, in the order of v (nullptr
  // when v is not ordered).
  double* by_v_a = nullptr;
  double* by_v_v = nullptr;
  long long by_v_n = 0;
  // Whether the kernels run their AVX2 rendering (set by sums).
  bool wide = false;

  // Chooses the cached steps for a table of lows->n entries and nh later
  // steps that the walk comes back to `runs` times, and takes the slots and
  // the entries in the order of v (v: each entry's v; v_ordered: whether
  // every one is -Inf or a finite number >= 0) from the walk's scratch.
  void build(const DrawdownLowSums* low_sums, const double* a, int B, int k,
             int nh, double runs, bool v_ordered, const double* v,
             Scratch& sc);
  // The slot of step k+j for the current run.
  LaterSlot& slot(int j) { return slots[slot_at[j] + slot_of[j]]; }
  // One sum of a later step, sum[j] (of_fail false) or fail[j] of the run
  // b, with the bits of adding its addends one path at a time, for a sum
  // whose block over the run did not pass: mostly it crosses into the next
  // binade somewhere in the run. Its addends are taken in chunks
  // (sum_in_order) from the chunk kernel, and one path at a time only
  // around the crossings.
  void in_order(const BoundsRun& b, int j, bool of_fail);
  // fail's blocks of the top out->nb later steps of a run over the whole
  // table, on the grids in out. Only the entries that have failed by a step
  // add anything but +0.0 to its fail (and +0.0 adds nothing to a block):
  // the first of the table in the order of v, as many as have v at or below
  // the step's bound. Two at a time, the last one paired with +0.0.
  void fail_blocks_by_v(const BoundsRun& b, const long long* failed,
                        BoundsBlocks* out) const;
  // The blocks of steps nh-nb..nh-1 of b (b.nh = nh) on the grids in out:
  // sum's and fail's, or with need_sum false only fail's (whose by the
  // kernels below come with sum's).
  void blocks(const BoundsRun& b, BoundsBlocks* out, bool need_sum = true);
  // The grid of sum t for a block: E, or (for a sum the grid does not
  // cover) a grid that no block passes.
  static double block_E(double t, SumGrid* g, bool* has);
  // Steps j0..b.nh-1 of b as blocks over b's paths, each sum committed or
  // added in order (in_order).
  void as_blocks(const BoundsRun& b, int j0);
  // The cached steps 0..cached-1 for a whole run of the current row
  // combination (its slots in slot_of, from run_slots), b over all the
  // table's entries.
  void from_cache(const BoundsRun& b);
  // The later steps of a bounds run b (its paths j0.. of the table) with
  // the low sums taken as blocks; `all` is the same run over all of the
  // table's entries.
  void sums(const BoundsRun& b, const BoundsRun& all, long long j0, bool w);
  // The slots of the run whose table pass starts at path number `start`:
  // slot_of[j] is high % B^(j+1) for its row combination of the steps past
  // the table, high = start / lows->n, the slot of step k+j in the cache
  // (from_cache); moved on by one where the pass follows the last
  // one, and taken by division otherwise.
  void run_slots(long long start);
};

// The definitions, inline: the runs call them for every pass over the
// table.
inline void DrawdownLaterSteps::build(const DrawdownLowSums* low_sums,
                               const double* a, int B, int k, int nh,
                               double runs, bool v_ordered, const double* v,
                               Scratch& sc) {
  lows = low_sums;
  low_a = a;
  b_rows = B;
  const long long n = lows->n;
  // The cached later steps: those with at most 4096 row combinations,
  // each met at least 8 times on average.
  cached = 0;
  double combos = 1;
  long long total = 0;
  for (int j = 0; j + 1 < nh && j < KOLV_BOUND_STEPS; j++) {
    combos *= b_rows;
    if (combos > 4096 || runs / combos < 8) break;
    slot_at[j] = total;
    total += (long long)combos;
    cached = j + 1;
  }
  on = lows->cached && k >= 1 && nh >= 1 && nh <= KOLV_BOUND_STEPS &&
       nh - cached <= KOLV_BLOCK_TOP;
  if (!on) cached = 0;
  by_v_a = by_v_v = nullptr;
  if (on && v_ordered) {
    // The by_v_n entries of the table with the smallest v, in the order
    // of v (those of equal v in any order: a block does not depend on
    // it), for fail_blocks_by_v, which takes at most n / 4 of them.
    const auto by_v = [v](int x, int y) { return v[x] < v[y]; };
    by_v_n = std::min<long long>(n, n / 4 + 1);
    int* order = sc.more<int>((size_t)n);
    for (long long j = 0; j < n; j++) order[j] = (int)j;
    std::nth_element(order, order + by_v_n - 1, order + n, by_v);
    std::sort(order, order + by_v_n, by_v);
    by_v_a = sc.more<double>((size_t)by_v_n * 2);
    by_v_v = by_v_a + by_v_n;
    for (long long q = 0; q < by_v_n; q++) {
      by_v_a[q] = low_a[order[q]];
      by_v_v[q] = v[order[q]];
    }
  }
  if (cached > 0) {
    // From the walk's scratch, once per call.
    slots = sc.more<LaterSlot>((size_t)total);
    for (long long q = 0; q < total; q++) {
      LaterSlot& e = slots[q];
      e.sum_E = e.fail_E = -1.0;
      e.sum_limit = e.fail_limit = -INFINITY;
      e.sum_Q = e.fail_Q = 0.0;
      e.bound = e.guess_x = e.guess = NAN;
    }
  }
}

inline void DrawdownLaterSteps::in_order(const BoundsRun& b, int j, bool of_fail) {
  BoundsRun c = b;
  c.nh = j + 1;
  const auto build = [&](long long i, const SumGrid& g, double* Q,
                         double* m) {
    BoundsRun r = c;
    r.count = c.count - i;
    r.a = c.a + i;
    r.v = c.v + i;
    probrd_chunks(r, of_fail, g, Q, m, wide);
  };
  const auto one_by_one = [&](long long i, long long end, double t) {
    for (; i < end; i++) t = t + probrd_later_addend(c, j, of_fail, i);
    return t;
  };
  double& t = of_fail ? b.fail[j] : b.sum[j];
  t = sum_in_order(t, c.count, lows->chunk_Q, lows->chunk_Q + lows->nch,
                   build, one_by_one);
}

inline void DrawdownLaterSteps::fail_blocks_by_v(const BoundsRun& b, const long long* failed,
                      BoundsBlocks* out) const {
  kolv_v2d P2[KOLV_BOUND_STEPS];
  for (int j = 0; j < b.nh; j++) P2[j] = kolv_v2d{b.ph[j], b.ph[j]};
  const kolv_v2d zero = {0.0, 0.0};
  for (int t = 0; t < out->nb; t++) {
    const int j = b.nh - out->nb + t;
    const long long F = failed[t];
    const kolv_v2d E2 = {out->Ef[t], out->Ef[t]};
    kolv_v2d Q = zero, m = zero;
    const auto add = [&](kolv_v2d pr) {
      for (int q = 0; q <= j; q++) pr = pr * P2[q];
      const kolv_v2d x = (pr + E2) - E2;
      Q += x;
      m = kolv_max(m, kolv_abs(pr - x));
    };
    long long i = 0;
    for (; i + 2 <= F; i += 2) {
      kolv_v2d pr;
      __builtin_memcpy(&pr, by_v_a + i, sizeof pr);
      add(pr);
    }
    if (i < F) add(kolv_v2d{by_v_a[i], 0.0});
    out->Qf[t] = Q[0] + Q[1];
    out->mf[t] = std::max(m[0], m[1]);
  }
}

inline void DrawdownLaterSteps::blocks(const BoundsRun& b, BoundsBlocks* out, bool need_sum) {
  out->sum_only = false;
  if (by_v_a && b.a == low_a && b.count == lows->n) {
    // Worth it while few entries have failed: the kernels below take
    // fail's blocks on the way at little more cost.
    long long failed[KOLV_BLOCK_TOP];
    out->sum_only = true;
    for (int t = 0; t < out->nb; t++) {
      // Exact while at most n / 4 entries have failed (by_v_n is
      // one more); by_v_n when more have.
      failed[t] = std::upper_bound(by_v_v, by_v_v + by_v_n,
                                   b.bound[b.nh - out->nb + t]) - by_v_v;
      if (failed[t] > lows->n / 4) out->sum_only = false;
    }
    if (out->sum_only) fail_blocks_by_v(b, failed, out);
    if (out->sum_only && !need_sum) return;
  }
  probrd_blocks(b, out, wide);
}

inline double DrawdownLaterSteps::block_E(double t, SumGrid* g, bool* has) {
  *has = sum_grid(t, g);
  return *has ? g->E : 0.0;
}

inline void DrawdownLaterSteps::as_blocks(const BoundsRun& b, int j0) {
  const int nb = b.nh - j0;
  BoundsBlocks out;
  out.nb = nb;
  SumGrid gs[KOLV_BLOCK_TOP], gf[KOLV_BLOCK_TOP];
  bool hs[KOLV_BLOCK_TOP], hf[KOLV_BLOCK_TOP];
  for (int t = 0; t < nb; t++) {
    out.Es[t] = block_E(b.sum[j0 + t], &gs[t], &hs[t]);
    out.Ef[t] = block_E(b.fail[j0 + t], &gf[t], &hf[t]);
  }
  blocks(b, &out);
  for (int t = 0; t < nb; t++) {
    const int j = j0 + t;
    if (hs[t] && sum_block_fits(gs[t], out.Qs[t], out.ms[t]))
      b.sum[j] = b.sum[j] + out.Qs[t];
    else
      in_order(b, j, false);
    if (hf[t] && sum_block_fits(gf[t], out.Qf[t], out.mf[t]))
      b.fail[j] = b.fail[j] + out.Qf[t];
    else
      in_order(b, j, true);
  }
}

inline void DrawdownLaterSteps::from_cache(const BoundsRun& b) {
  for (int j = 0; j < cached; j++) {
    LaterSlot& e = slot(j);
    double& ts = b.sum[j];
    double& tf = b.fail[j];
    bool take_s = ts >= e.sum_E && ts <= e.sum_limit;
    bool take_f = tf >= e.fail_E && tf <= e.fail_limit;
    if (!take_s || !take_f) {
      SumGrid gs{}, gf{};
      bool hs, hf;
      const double Es = block_E(ts, &gs, &hs);
      const double Ef = block_E(tf, &gf, &hf);
      const bool new_s = hs && e.sum_E != Es, new_f = hf && e.fail_E != Ef;
      if (new_s || new_f) {
        BoundsBlocks out;
        out.nb = 1;
        out.Es[0] = Es;
        out.Ef[0] = Ef;
        BoundsRun c = b;
        c.nh = j + 1;
        blocks(c, &out, new_s);
        if (new_s) {
          e.sum_E = Es;
          e.sum_limit = sum_block_limit(gs, out.Qs[0], out.ms[0]);
          e.sum_Q = out.Qs[0];
        }
        if (hf) {
          e.fail_E = Ef;
          e.fail_limit = sum_block_limit(gf, out.Qf[0], out.mf[0]);
          e.fail_Q = out.Qf[0];
        }
      }
      take_s = hs && ts >= e.sum_E && ts <= e.sum_limit;
      take_f = hf && tf >= e.fail_E && tf <= e.fail_limit;
    }
    if (take_s)
      ts = ts + e.sum_Q;
    else
      in_order(b, j, false);
    if (take_f)
      tf = tf + e.fail_Q;
    else
      in_order(b, j, true);
  }
}

inline void DrawdownLaterSteps::sums(const BoundsRun& b, const BoundsRun& all, long long j0, bool w) {
  wide = w;
  const int nc = cached;
  if (nc > 0) {
    if (j0 == 0 && b.count == lows->n) {
      from_cache(all);
    } else {
      for (int j = 0; j < nc; j++) {
        in_order(b, j, false);
        in_order(b, j, true);
      }
    }
  }
  as_blocks(b, nc);
}

inline void DrawdownLaterSteps::run_slots(long long start) {
  if (start == high_start) return;
  if (high_start >= 0 && start == high_start + lows->n) {
    long long combos = 1;
    for (int j = 0; j < cached; j++) {
      combos *= b_rows;
      if (++slot_of[j] == combos) slot_of[j] = 0;
    }
  } else {
    const long long high = start / lows->n;
    long long combos = 1;
    for (int j = 0; j < cached; j++) {
      combos *= b_rows;
      slot_of[j] = high % combos;
    }
  }
  high_start = start;
}

#endif
