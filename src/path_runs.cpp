// The per-path source's step HPRs of an enumerated run (path_runs.h).
#include "path_runs.h"

#include "steps.h"

// Doubles are counted as the levels are chosen. With B = 2, k = 3, H = 10 and n = 100, levels of
// 16 and 32 entries are taken and 64 is refused, as 2 * 64 > 100. That leaves k2 = 5,
// level_doubles = 48 and level_equity = 32 / 2 = 16.
void PathRunSteps::choose_levels(long long n, bool fixed) {
  k2 = k;
  level_doubles = 0;
  level_equity = 0;
  if (fixed) return;
  double entries = (double)Bk, total = 0;
  while (k2 + 1 < H && k2 - k < KOLV_MAX_LEVELS) {
    const double next = entries * B;
    const double bytes = 8.0 * (total + next + entries);
    if (2 * next > (double)n || bytes > KOLV_LEVEL_BYTES) break;
    total += next;
    entries = next;
    k2++;
  }
  level_doubles = (long long)total;
  // The equities of levels k..k2-1, formed in place (level k2's are not
  // kept).
  level_equity = k2 > k ? (long long)(entries / B) : 0;
}

void PathRunSteps::build_levels(double* levels, double* equity,
                  const unsigned char* settled) {
  lev[0] = low_mult;
  if (k2 == k) return;
  for (long long j = 0; j < Bk; j++)
    equity[j] = settled && settled[j] ? 0.0 : low_equity[j];
  long long width = Bk;
  double* at = levels;
  for (int m = k; m < k2; m++) {
    const double* mu = lev[m - k];
    double* next = at;
    const bool last = m + 1 == k2;
    // Child r = 0 overwrites entry j, whose equity is already in eq, and the other children land
    // at width or beyond, so no parent still to be read is lost.
    for (long long j = width - 1; j >= 0; j--) {
      const double eq = equity[j], mult = mu[j];
      for (int r = B - 1; r >= 0; r--) {
        const long long c = j + r * width;
        double e2 = eq;
        if (eq > 0) src->step(r, mult, e2);
        next[c] = src->multiplier(e2);
        if (!last) equity[c] = e2;
      }
    }
    lev[m + 1 - k] = next;
    at += width * B;
    width *= B;
  }
}

void PathRunSteps::run_steps(long long j, int count, const unsigned char* skip,
               double* out) {
  const int nh = H - k;
  if (nh == 0) return;
  double* eq = run_equity;
  int live = count;
  if (skip) {
    live = 0;
    for (int i = 0; i < count; i++) {
      if (skip[i]) {
        double* o = out + (std::ptrdiff_t)i * nh;
        for (int m = 0; m < nh; m++) o[m] = 0;
      } else {
        run_pos[live++] = i;
      }
    }
    // With nothing skipped the paths are contiguous again, so the run reads the levels directly
    // instead of gathering.
    if (live == count) {
      skip = nullptr;
    } else {
      for (int q = 0; q < live; q++) {
        eq[q] = low_equity[j + run_pos[q]];
        run_at[q] = run_pos[q] * nh;
      }
    }
  }
  if (!skip)
    for (int i = 0; i < count; i++) eq[i] = low_equity[j + i];
  StepRun sr;
  sr.nc = src->nc;
  sr.count = live;
  sr.equity = eq;
  sr.stride = nh;
  sr.at = skip ? run_at : nullptr;
  // off is the run's first entry in level m: j plus d[t] * B^t for t = k..m-1. With B = 3, k = 2,
  // j = 4, d[2] = 2 and d[3] = 1 it goes 4, 4 + 2 * 9 = 22, 22 + 1 * 27 = 49.
  long long off = j, pw = Bk;
  for (int m = k; m < H; m++) {
    if (m <= k2) {
      const double* mu = lev[m - k] + off;
      if (skip) {
        for (int q = 0; q < live; q++) run_mult[q] = mu[run_pos[q]];
        mu = run_mult;
      }
      sr.mult = mu;
      if (m < k2) {
        off += d[m] * pw;
        pw *= B;
      }
    } else {
      // These multipliers come from the paths' running equities, so the steps must be taken in
      // order.
      for (int q = 0; q < live; q++) run_mult[q] = src->multiplier(eq[q]);
      sr.mult = run_mult;
    }
    sr.c = src->coef + (std::ptrdiff_t)d[m] * src->nc;
    sr.out = out + (m - k);
    kolv_step_run(sr, wide_steps);
  }
}
