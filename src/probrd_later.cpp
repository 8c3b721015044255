// The later-step cache of probRD's evaluator (probrd_later.h).
#include "probrd_later.h"

#include <algorithm>
#include <cmath>

#include "lanes.h"
#include "walk.h"

// Adds a bounds run's later-step sums in blocks where a sum's grid allows it, and in the order of
// the paths where it does not. build comes first, as it fixes how many steps are cached and fills
// the slots; run_slots must then name the pass before sums reaches from_cache, which reads
// slot_of. sums sends the lowest steps through from_cache or in_order and the rest through
// as_blocks. from_cache and as_blocks both get their blocks from blocks, and both fall back to
// in_order.
void DrawdownLaterSteps::build(const DrawdownLowSums* low_sums,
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
    // With 8 rows and 1000 runs, steps 0 and 1 pass (1000/64 is over 15) and step 2 stops the loop
    // (1000/512 is under 2): cached is 2, slot_at is 0 and 8, and total is 72.
    if (combos > 4096 || runs / combos < 8) break;
    slot_at[j] = total;
    total += (long long)combos;
    cached = j + 1;
  }
  // as_blocks holds the uncached steps in arrays of KOLV_BLOCK_TOP, so this test needs the count
  // from the loop, before it is reset below.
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
    // Partitioning first means only the by_v_n smallest entries get sorted, not the whole table.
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
      // No sum is at or below -Inf, so an empty slot fails the range test in from_cache and is
      // filled on first use.
      e.sum_limit = e.fail_limit = -INFINITY;
      e.sum_Q = e.fail_Q = 0.0;
      e.bound = e.guess_x = e.guess = NAN;
    }
  }
}

void DrawdownLaterSteps::in_order(const BoundsRun& b, int j, bool of_fail) {
  BoundsRun c = b;
  // The chunk kernel takes step nh - 1 as its step, so cutting nh makes j the last one.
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
  // The low sums' chunk buffers serve as scratch here, so their earlier contents are lost.
  t = sum_in_order(t, c.count, lows->chunk_Q, lows->chunk_Q + lows->nch,
                   build, one_by_one);
}

void DrawdownLaterSteps::fail_blocks_by_v(const BoundsRun& b, const long long* failed,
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
      // Multiplied step by step in the kernels' order, since another order could round
      // differently.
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

void DrawdownLaterSteps::blocks(const BoundsRun& b, BoundsBlocks* out, bool need_sum) {
  out->sum_only = false;
  // The list in the order of v describes the whole table, so it cannot serve a partial run.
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
      // For n = 100 the list has 26 entries; a count of 26 may be cut short, so one such step
      // sends all of them to the kernel.
      if (failed[t] > lows->n / 4) out->sum_only = false;
    }
    if (out->sum_only) fail_blocks_by_v(b, failed, out);
    if (out->sum_only && !need_sum) return;
  }
  probrd_blocks(b, out, wide);
}

double DrawdownLaterSteps::block_E(double t, SumGrid* g, bool* has) {
  *has = sum_grid(t, g);
  return *has ? g->E : 0.0;
}

void DrawdownLaterSteps::as_blocks(const BoundsRun& b, int j0) {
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
    // The flag comes first so that a grid sum_grid refused is never consulted.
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

void DrawdownLaterSteps::from_cache(const BoundsRun& b) {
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
      // A sum past the limit on an unchanged E would get the same block again, so nothing is
      // rebuilt and it goes to in_order.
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
        // fail's block comes back even when only sum's was new, so it is stored whenever its grid
        // exists; sum's may have been skipped, hence new_s above.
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

void DrawdownLaterSteps::sums(const BoundsRun& b, const BoundsRun& all, long long j0, bool w) {
  wide = w;
  const int nc = cached;
  if (nc > 0) {
    // A slot's block covers every table entry, so a partial run cannot use it.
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

void DrawdownLaterSteps::run_slots(long long start) {
  if (start == high_start) return;
  // Without the sign test, the -1 marker would match start 0 in a table of one entry and advance
  // unset slots.
  if (high_start >= 0 && start == high_start + lows->n) {
    long long combos = 1;
    for (int j = 0; j < cached; j++) {
      combos *= b_rows;
      // With 3 rows and two cached steps, going from high = 8 to 9 takes the slots from 2 and 8 to
      // 0 and 0, as 9 % 3 and 9 % 9 give.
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
