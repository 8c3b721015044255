// One step of the HPR recurrence for the paths of an enumerated run, which
// share the step's row: the per-path source's step sums with the paths in
// the lanes. The multipliers come in from outside (tabled, or one pow per
// path formed before), so the kernel is arithmetic alone.
//
// Path i starts the step at equity e = equity[i] with multiplier
// mult[i]; as hpr does it: when e <= 0 the HPR is 0 and e stays; otherwise
// sum = 0.0 + c[0] * mult + ... + c[nc-1] * mult in that order, the HPR is
// 1 + sum (0 when that is below 0; a NaN stays) and e becomes
// e + sum * e. The lanes compute every path's sum and then select by
// masks, lane by lane with the scalar operations, so each path gets the
// bits of the scalar step whatever its neighbours hold.
#ifndef KOLV_STEPS_H
#define KOLV_STEPS_H

#include <cstddef>

#include "kolv.h"
#include "lanes.h"

struct StepRun {
  const double* c;      // the row's coefficients
  int nc;
  int count;            // paths
  const double* mult;   // multiplier of each path
  double* equity;       // equity of each path, before and after the step
  double* out;          // HPR of path i at out[i * stride], or at
  std::ptrdiff_t stride;  // out[at[i]] when `at` is set
  const int* at;
};

// One path of the step, scalar.
template <int NC>
inline double kolv_step_one(const double* c, int nc, double mult, double& e) {
  if (e <= 0) return 0;
  return kolv_step_end(kolv_step_sum<NC>(c, nc, mult), e);
}

// The end of a step for two paths in the lanes, from their component sum:
// returns the HPRs (1 + sum, 0 when below 0 or when the path is ruined) and
// moves the equities on (a ruined path keeps its own), as kolv_step_one
// does lane by lane.
inline kolv_v2d kolv_step_lanes(kolv_v2d sum, kolv_v2d ruin, kolv_v2d& e) {
  const kolv_v2d zero = {0.0, 0.0}, one = {1.0, 1.0};
  const kolv_v2d v = one + sum;
  const kolv_v2d en = e + sum * e;
  e = kolv_or(kolv_and(ruin, e), kolv_andnot(ruin, en));
  return kolv_andnot(kolv_or(ruin, kolv_lt(v, zero)), v);
}

// The portable kernel: two paths at a time. NC > 0 fixes the number of
// components at compile time.
template <int NC>
void kolv_step_run_pairs(const StepRun& r) {
  const int n = NC > 0 ? NC : r.nc;
  const double* c = r.c;
  const double* mult = r.mult;
  double* equity = r.equity;
  double* const out = r.out;
  const int* const at = r.at;
  const std::ptrdiff_t stride = r.stride;
  const int count = r.count;
  const auto to = [&](int i) {
    return out + (at ? (std::ptrdiff_t)at[i] : i * stride);
  };
  const kolv_v2d zero = {0.0, 0.0};
  int i = 0;
  for (; i + 2 <= count; i += 2) {
    kolv_v2d e, m;
    __builtin_memcpy(&e, equity + i, sizeof e);
    const kolv_v2d ruin = kolv_le(e, zero);
    double* oa = to(i);
    double* ob = to(i + 1);
    if (kolv_all(ruin)) {
      // Both paths ruined (or settled): HPRs 0, equities as they are.
      *oa = 0;
      *ob = 0;
      continue;
    }
    __builtin_memcpy(&m, mult + i, sizeof m);
    kolv_v2d sum = zero;
#pragma GCC unroll 16
    for (int j = 0; j < n; j++) sum = sum + kolv_v2d{c[j], c[j]} * m;
    const kolv_v2d S = kolv_step_lanes(sum, ruin, e);
    __builtin_memcpy(equity + i, &e, sizeof e);
    *oa = S[0];
    *ob = S[1];
  }
  for (; i < count; i++) *to(i) = kolv_step_one<NC>(c, n, mult[i], equity[i]);
}

// The component counts with kernels of their own (the step kernels here,
// their AVX2 rendering and the per-path source's batches): one to four,
// the common portfolios, and ten; f(std::integral_constant<int, nc>()) for
// those, false for every other count, which takes the kernels with NC = 0
// (the count read at run time).
template <class F>
inline bool kolv_step_shapes(int nc, F&& f) {
  return kolv_dispatch_among<1, 2, 3, 4, 10>(nc, f);
}

// The portable kernel for any count (steps.cpp).
void kolv_step_run_portable(const StepRun& r);

// The AVX2 rendering (steps_avx2.cpp): four paths at a time, the same
// operations lane by lane. Whether it runs: kolv_avx2_enabled() (avx2.h).
void kolv_step_run_avx2(const StepRun& r);

// One step of a run, with the kernel chosen once per call (`wide`).
inline void kolv_step_run(const StepRun& r, bool wide) {
  if (wide)
    kolv_step_run_avx2(r);
  else
    kolv_step_run_portable(r);
}

#endif
