// Kolv: what every unit shares: the entry points, the portfolio object
// accessors and the leverage multiplier of the HPR arithmetic.
//
// Rules every unit keeps:
//  - R errors, interrupts, warnings and allocations leave a frame by
//    longjmp, so no object with a non-trivial destructor is alive across an
//    R API call; scratch memory for a call comes from R_alloc, or, when
//    it is a few hundred bytes, from plain arrays in the walk's own frame.
//  - Entry points count their PROTECTs in `nprot` and release them with one
//    UNPROTECT just before returning.
//  - Functions below the entry points that do arithmetic take plain pointers
//    and call no R API.
#ifndef KOLV_H
#define KOLV_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <R_ext/Visibility.h>

// The entry points, registered with their argument counts in init.cpp.
// The six of the engine's contract are the only symbols the library
// exports (everything else is compiled hidden).
extern "C" {
attribute_visible SEXP hpr(SEXP object, SEXP portfolio, SEXP order);
attribute_visible SEXP ghpr(SEXP object);
attribute_visible SEXP objFun_optimalf(SEXP f, SEXP object, SEXP margin,
                                       SEXP equity, SEXP constrFun,
                                       SEXP constrVal, SEXP env);
attribute_visible SEXP nPri(SEXP n, SEXP r, SEXP i, SEXP replace);
attribute_visible SEXP prob_profit(SEXP beg, SEXP end, SEXP object,
                                   SEXP horizon, SEXP sample);
attribute_visible SEXP probRD(SEXP beg, SEXP end, SEXP lossLevel, SEXP object,
                              SEXP horizon, SEXP sample, SEXP fromStart);

// The twelve internal ones, for the R layer's own calls, each named
// kolv_ and what it computes, in the unit named in its comment.
// The row sampler's counts and equities (sampler_counts.cpp,
// sampler_equity.cpp); the _block forms take the rows of each path in
// blocks of the table's time order, of mean length `block`, `time` the
// time position of each row; kolv_sample_blocks the counts of many blocks
// of paths on threads.
SEXP kolv_sample_paths(SEXP object, SEXP horizon, SEXP n, SEXP lossLevel, SEXP seed);
SEXP kolv_sample_paths_block(SEXP object, SEXP horizon, SEXP n, SEXP lossLevel, SEXP seed,
                             SEXP block, SEXP time);
SEXP kolv_sample_blocks(SEXP object, SEXP horizon, SEXP sizes, SEXP lossLevel, SEXP seeds,
                        SEXP block, SEXP time, SEXP threads);
SEXP kolv_sample_equity(SEXP object, SEXP horizon, SEXP n, SEXP ranks, SEXP seed,
                        SEXP spread, SEXP threads);
SEXP kolv_sample_equity_block(SEXP object, SEXP horizon, SEXP n, SEXP ranks, SEXP seed,
                              SEXP spread, SEXP block, SEXP time, SEXP threads);
// The exact enumerations' chunks on threads (walk_threads.h, instantiated
// in probrd.cpp and prob_profit.cpp) and the thread limits (threads.cpp).
SEXP kolv_probrd_chunks(SEXP begs, SEXP ends, SEXP lossLevel, SEXP object, SEXP horizon,
                        SEXP fromStart, SEXP threads);
SEXP kolv_profit_chunks(SEXP horizons, SEXP begs, SEXP ends, SEXP object, SEXP threads);
SEXP kolv_thread_limits();
// The concave solver's iterations (concave_solve.cpp), the refits
// (refit.cpp), the shrink scale's search (shrink_scale.cpp) and the
// resampled rows' counts (resample_counts.cpp).
SEXP kolv_concave_solve(SEXP z, SEXP p, SEXP guard, SEXP lower, SEXP upper, SEXP a,
                        SEXP start, SEXP control);
SEXP kolv_refits(SEXP outcomes, SEXP prob, SEXP weights, SEXP worst, SEXP own, SEXP bounds,
                 SEXP scales, SEXP control);
SEXP kolv_shrink_scale(SEXP outcomes, SEXP prob, SEXP worst, SEXP f, SEXP weights);
SEXP kolv_resample_counts(SEXP cum, SEXP n, SEXP block);
}

// ---------------------------------------------------------------------------
// The portfolio object (portfolio.cpp)

// Positions of the elements of a portfolio object.
enum KolvElement {
  KOLV_OUTCOMES = 0,
  KOLV_PROB = 1,
  KOLV_FRACTION = 2,
  KOLV_WORSTLOSS = 3,
  KOLV_ADJUST = 4,
  KOLV_N_ELEMENTS = 5
};

// Raises "not a 'kolv' object" unless `object` inherits from "kolv".
void kolv_check_class(SEXP object);

// Element `position` of the object; raises an error when the object has
// fewer than five elements.
SEXP kolv_element(SEXP object, int position);

// `x` converted to doubles (the same R value when it is stored as doubles),
// protected at once; *nprot counts the protection.
SEXP kolv_as_double(SEXP x, int* nprot);

// The elements that the HPR arithmetic reads, converted to doubles and
// checked against the sizes of `outcomes`. The pointers stay valid while
// the converted values stay protected.
struct HprInputs {
  const double* outcomes;  // nr x nc, column-major
  int nr;
  int nc;
  const double* fraction;   // at least nc entries
  const double* worstLoss;  // at least nc entries
  const double* adjust;     // at least 3 entries
};

// Converts and protects elements 0, 2, 3 and 4, in that order, and fills
// `in`. Raises an error naming the element when one is too short.
void kolv_hpr_inputs(SEXP object, HprInputs* in, int* nprot);

// Raises an error unless `adjust` has the three entries the multiplier reads.
void kolv_check_adjust(SEXP adjust);

// ---------------------------------------------------------------------------
// HPR arithmetic shared by hpr and the path walk

// The equity-dependent leverage multiplier, with the exponents precomputed
// once per call (the same operations, so the same bits, as forming them at
// every step).
struct Leverage {
  bool active;     // adjust[0] != 0 or adjust[1] != 0 (NaN counts as != 0)
  double target;   // adjust[2] + 1
  double e_below;  // 1 / (adjust[0] + 1) - 1, used while equity < target
  double e_above;  // 1 / (adjust[1] + 1) - 1, otherwise (also for NaN)
};

inline Leverage kolv_leverage(const double* adjust) {
  Leverage lv;
  lv.active = adjust[0] != 0 || adjust[1] != 0;
  lv.target = adjust[2] + 1;
  lv.e_below = 1 / (adjust[0] + 1) - 1;
  lv.e_above = 1 / (adjust[1] + 1) - 1;
  return lv;
}

// pow(1 / equity, e); pow(y, 0) is 1 for every y, NaN included, so the call
// is skipped for a zero exponent without changing a bit.
inline double kolv_multiplier(const Leverage& lv, double equity) {
  const double e = (equity < lv.target) ? lv.e_below : lv.e_above;
  return e == 0 ? 1.0 : std::pow(1 / equity, e);
}

// One HPR step, the one definition that hpr, the path walk's per-path
// source and its kernels share (the kernels' lanes, lanes.h and steps.h,
// do the same operations lane by lane):
//  - the coefficient of component j on a row,
//    (fraction[j] * outcome) / -worstLoss[j];
//  - the step's sum, 0.0 + c[0] * mult + ... + c[nc-1] * mult in component
//    order, with the leverage multiplier mult;
//  - the step's end: the combined HPR 1 + sum (0 when that is below 0; a
//    NaN stays), and the equity moved on by the unfloored sum,
//    equity + sum * equity.
// A step at equity <= 0 (a ruined path) yields 0 and leaves the equity.
inline double kolv_coef(double fraction, double outcome, double worst_loss) {
  return (fraction * outcome) / (-worst_loss);
}
// NC > 0 fixes the number of components at compile time.
template <int NC = 0>
inline double kolv_step_sum(const double* c, int nc, double mult) {
  const int n = NC > 0 ? NC : nc;
  double sum = 0.0;
  for (int j = 0; j < n; j++) sum = sum + c[j] * mult;
  return sum;
}
inline double kolv_step_end(double sum, double& equity) {
  const double v = 1 + sum;
  equity = equity + sum * equity;
  return v < 0 ? 0 : v;
}

// Fills `out` (n rows, ncol columns, column-major) with the HPRs of the
// steps `order[0..n-1]` (every entry a valid row). `combined` selects the
// one-value-per-step form; columns past the first are then set to NA.
void hpr_fill(const HprInputs& in, const int* order, R_xlen_t n, bool combined,
              int ncol, double* out);

// Geometric mean of n HPRs weighted by prob (ghpr.cpp).
double ghpr_of(const double* h, const double* prob, R_xlen_t n);

// What ghpr returns for `object`: the geometric mean of the combined HPRs
// of its rows in their stored order (hpr_fill), weighted by prob, with
// ghpr's checks and errors. Adds what it protects to *nprot.
double kolv_ghpr_of_object(SEXP object, int* nprot);

// The concave growth solver on plain arrays (concave_solve.cpp): the
// scratch it needs (doubles; besides n ints and 2n indices), and the solve
// from the start in f, which receives the result.
struct ConcaveResult {
  double G;
  int iterations, code, reason, kkt;
  R_xlen_t which;
};
size_t concave_scratch(R_xlen_t N, R_xlen_t n, R_xlen_t M);
ConcaveResult concave_solve_run(const double* z, const double* p, R_xlen_t N, R_xlen_t n,
                                const double* gz, R_xlen_t M, const double* lo,
                                const double* up, const double* a, double floor, int maxit,
                                double reltol, double kkt_tol, double* f, double* x,
                                int* ints, R_xlen_t* idx, void (*between)());

#endif
