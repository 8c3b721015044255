// Kolv: shared declarations of the six entry points, the portfolio object
// accessors, and the small arithmetic kernels that more than one unit uses.
//
// Rules every unit keeps:
//  - R errors, interrupts and allocations leave a frame by longjmp, so no
//    object with a non-trivial destructor is alive across an R API call;
//    scratch memory for a call comes from R_alloc.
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
#ifdef __SSE2__
#include <emmintrin.h>
#endif
// Kernels for processors with AVX2, compiled for them alone and chosen at
// run time (the rest of the library keeps the portable flags).
#if defined(__GNUC__) && defined(__x86_64__)
#define KOLV_AVX2 1
#include <immintrin.h>
#define KOLV_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define KOLV_AVX2 0
#endif

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <R_ext/Visibility.h>

// The six entry points: the only symbols the library exports (everything
// else is compiled hidden).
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
attribute_visible SEXP kolv_sample_paths(SEXP object, SEXP horizon, SEXP n, SEXP lossLevel, SEXP seed);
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

// Fills `out` (n rows, ncol columns, column-major) with the HPRs of the
// steps `order[0..n-1]` (every entry a valid row). `combined` selects the
// one-value-per-step form; columns past the first are then set to NA.
void hpr_fill(const HprInputs& in, const int* order, R_xlen_t n, bool combined,
              int ncol, double* out);

// Geometric mean of n HPRs weighted by prob (ghpr.cpp).
double ghpr_of(const double* h, const double* prob, R_xlen_t n);

// ---------------------------------------------------------------------------
// The path walk (walk.cpp), shared by prob_profit and probRD.
//
// A path of H steps decodes from its path number least significant digit
// first in base B (the number of outcome rows): step 0 takes the lowest
// digit. The walk visits trunc(beg - 1) .. end - 1, or as many random path
// numbers, and hands the entry point's evaluator runs of consecutive paths.

// Upper bounds on the walk's low table (with the evaluator's scratch for
// it), whatever the horizon and range. With the per-path source every
// entry saves the step HPRs (and their multipliers) of its low steps for
// every path that shares them; with the fixed table the table is read once
// per run of paths and is kept small enough to stay near the core.
constexpr double KOLV_TABLE_BYTES = 4.0 * 1024 * 1024;
constexpr double KOLV_FIXED_TABLE_BYTES = 1.0 * 1024 * 1024;

// What an entry point hands the walk. Filled by walk_prepare.
struct WalkSpec {
  SEXP object;
  double beg, end, sample;
  int H;                  // horizon
  int B;                  // row count of prob: the base of path numbers
  const double* prob;     // converted prob
  bool fixed;             // fixed HPR table (the multiplier is off)
  SEXP path;              // integer path vector of H entries
  const double* table;    // fixed source: hpr(object, TRUE, NULL)
  int table_rows;
  int* nprot;             // the entry point's protection count
};

// A run of paths handed to an evaluator: consecutive paths that share
// their steps from k on, or a batch of sampled paths (k = 0).
struct WalkRun {
  int count;            // paths in the run
  int k;                // steps 0..k-1 come from the low table
  int H;
  const double* low;    // low-table entry of the first path; entries are
                        // consecutive, `entry` doubles apart (0 when the
                        // paths share one)
  int entry;
  const double* P;      // path probabilities, multiplied from step H-1 down
  const double* S;      // step HPRs of steps k..H-1 of path i at S + i*s_stride
  std::ptrdiff_t s_stride;
  const double* ph;     // prob of the rows of steps k..H-1 of path i at
  std::ptrdiff_t ph_stride;  // ph + i*ph_stride
};

// Converts nothing: allocates and protects the path vector and, for the
// fixed source, the table T, after reading elements 1 and 4.
void walk_prepare(SEXP object, SEXP prob, SEXP adjust, int H, double beg,
                  double end, double sample, WalkSpec* ws, int* nprot);

// Walks the paths, calling ev.run for every run. Eval provides:
//   static constexpr bool uses_path_prob;   // whether P is needed
//   static constexpr bool uses_step_prob;   // whether ph is needed
//   static constexpr bool can_settle;       // whether settled() can be true
//   static constexpr int max_low_steps;     // most low steps it takes
//   bool settled(const double* e);          // no step HPRs after entry e
//   int entry_size(int k);                   // doubles per low-table entry
//   void set_low_steps(int k);               // the table's low steps
//   static int aux_size(int k);              // scratch doubles per entry
//   void low_built(const double* low, long long n, double* aux);
//                                            // the table is ready
//   void low_init(double* e);                // state before step 0
//   void low_step(double* child, const double* parent, int m, int row,
//                 double S);                 // fold step m on `row`
//   void run(const WalkRun& r);              // evaluate and accumulate
template <class Eval>
void walk_paths(const WalkSpec& ws, Eval& ev);

// Whether the AVX2 kernels run: the processor has AVX2, and the
// environment variable KOLV_SIMD is not "sse2" (which keeps the portable
// kernels, for comparing the two).
bool kolv_use_avx2();

// Two doubles; the operations act lane by lane with the same IEEE
// arithmetic as scalar code.
typedef double kolv_v2d __attribute__((vector_size(16)));
typedef long long kolv_v2i __attribute__((vector_size(16)));

// Lane masks (all bits set or clear, held as doubles) and what is done
// with them. Written with the SSE2 operations where there are some: the
// compiler would otherwise move the lanes through integer registers.
#ifdef __SSE2__
inline kolv_v2d kolv_lt(kolv_v2d a, kolv_v2d b) {
  return (kolv_v2d)_mm_cmplt_pd((__m128d)a, (__m128d)b);
}
inline kolv_v2d kolv_le(kolv_v2d a, kolv_v2d b) {
  return (kolv_v2d)_mm_cmple_pd((__m128d)a, (__m128d)b);
}
inline kolv_v2d kolv_and(kolv_v2d m, kolv_v2d x) {
  return (kolv_v2d)_mm_and_pd((__m128d)m, (__m128d)x);
}
inline kolv_v2d kolv_or(kolv_v2d a, kolv_v2d b) {
  return (kolv_v2d)_mm_or_pd((__m128d)a, (__m128d)b);
}
// a < b ? a : b, lane by lane: a NaN in b comes through.
inline kolv_v2d kolv_min(kolv_v2d a, kolv_v2d b) {
  return (kolv_v2d)_mm_min_pd((__m128d)a, (__m128d)b);
}
// {a[0], b[0]} and {a[1], b[1]}.
inline kolv_v2d kolv_lo(kolv_v2d a, kolv_v2d b) {
  return (kolv_v2d)_mm_unpacklo_pd((__m128d)a, (__m128d)b);
}
inline kolv_v2d kolv_hi(kolv_v2d a, kolv_v2d b) {
  return (kolv_v2d)_mm_unpackhi_pd((__m128d)a, (__m128d)b);
}
#else
inline kolv_v2d kolv_lt(kolv_v2d a, kolv_v2d b) { return (kolv_v2d)(a < b); }
inline kolv_v2d kolv_le(kolv_v2d a, kolv_v2d b) { return (kolv_v2d)(a <= b); }
inline kolv_v2d kolv_and(kolv_v2d m, kolv_v2d x) {
  return (kolv_v2d)((kolv_v2i)m & (kolv_v2i)x);
}
inline kolv_v2d kolv_or(kolv_v2d a, kolv_v2d b) {
  return (kolv_v2d)((kolv_v2i)a | (kolv_v2i)b);
}
inline kolv_v2d kolv_min(kolv_v2d a, kolv_v2d b) {
  return kolv_v2d{a[0] < b[0] ? a[0] : b[0], a[1] < b[1] ? a[1] : b[1]};
}
inline kolv_v2d kolv_lo(kolv_v2d a, kolv_v2d b) { return kolv_v2d{a[0], b[0]}; }
inline kolv_v2d kolv_hi(kolv_v2d a, kolv_v2d b) { return kolv_v2d{a[1], b[1]}; }
#endif

// x when keep holds, otherwise +0.0, through a mask rather than a branch.
inline double kolv_keep(bool keep, double x) {
  uint64_t b;
  __builtin_memcpy(&b, &x, sizeof b);
  b &= -(uint64_t)keep;
  __builtin_memcpy(&x, &b, sizeof b);
  return x;
}

// prob_profit's evaluator: the final equity of a path against the target.
struct ProfitEval {
  static constexpr bool uses_path_prob = true;
  static constexpr bool uses_step_prob = false;
  static constexpr bool can_settle = false;
  static constexpr int max_low_steps = 64;
  bool settled(const double*) const { return false; }
  void set_low_steps(int) {}
  static int aux_size(int) { return 0; }
  void low_built(const double*, long long, double*) {}
  double target;  // adjust[2] + 1
  double hit, total;

  int entry_size(int) const { return 1; }
  void low_init(double* e) const { e[0] = 1.0; }
  void low_step(double* child, const double* parent, int, int,
                double S) const {
    child[0] = parent[0] * S;
  }
  // Runs with consecutive entries and NH step HPRs per path, shared by the
  // run (the fixed table) or each path's own: two paths at a time up to the
  // sums, which take the two in order. h + 0.0 is h: h starts at +0 and
  // never becomes -0.
  template <int NH, bool SHARED_S>
  void run_pairs(const WalkRun& r) {
    kolv_v2d S2[NH > 0 ? NH : 1];
    if (SHARED_S)
      for (int m = 0; m < NH; m++) S2[m] = kolv_v2d{r.S[m], r.S[m]};
    const kolv_v2d tg = {target, target};
    double h = hit, t = total;
    int i = 0;
    for (; i + 2 <= r.count; i += 2) {
      const double* Sa = r.S + i * r.s_stride;
      const double* Sb = Sa + r.s_stride;
      kolv_v2d G, P;
      __builtin_memcpy(&G, r.low + i, sizeof G);
      __builtin_memcpy(&P, r.P + i, sizeof P);
#pragma GCC unroll 4
      for (int m = 0; m < NH; m++)
        G = G * (SHARED_S ? S2[m] : kolv_v2d{Sa[m], Sb[m]});
      const kolv_v2d sel = kolv_and(kolv_le(tg, G), P);
      h += sel[0];
      h += sel[1];
      t += P[0];
      t += P[1];
    }
    for (; i < r.count; i++) {
      const double* S = r.S + i * r.s_stride;
      double G = r.low[i];
      for (int m = 0; m < NH; m++) G = G * S[m];
      h += (G >= target) ? r.P[i] : 0.0;
      t += r.P[i];
    }
    hit = h;
    total = t;
  }
  template <bool SHARED_S>
  bool run_pairs_for(const WalkRun& r, int nh) {
    switch (nh) {
      case 0: run_pairs<0, SHARED_S>(r); return true;
      case 1: run_pairs<1, SHARED_S>(r); return true;
      case 2: run_pairs<2, SHARED_S>(r); return true;
      case 3: run_pairs<3, SHARED_S>(r); return true;
      case 4: run_pairs<4, SHARED_S>(r); return true;
      default: return false;
    }
  }
  // One path of the walk's long horizons, its step HPRs from s.next(row)
  // in step order: the operations of run for one path with no low steps.
  template <class Steps>
  void path(const int* d, int H, const double* prob, Steps& s) {
    double P = 1.0;
    for (int m = H - 1; m >= 0; m--) P = P * prob[d[m]];
    double G = 1.0;
    for (int m = 0; m < H; m++) G = G * s.next(d[m]);
    hit += (G >= target) ? P : 0.0;
    total += P;
  }
  void run(const WalkRun& r) {
    const int nh = r.H - r.k;
    if (r.entry == 1 &&
        (r.s_stride == 0 ? run_pairs_for<true>(r, nh)
                         : r.s_stride == nh && run_pairs_for<false>(r, nh)))
      return;
    double h = hit, t = total;
    for (int i = 0; i < r.count; i++) {
      const double* S = r.S + i * r.s_stride;
      double G = r.low[(std::ptrdiff_t)i * r.entry];
      for (int m = 0; m < nh; m++) G = G * S[m];
      h += (G >= target) ? r.P[i] : 0.0;
      t += r.P[i];
    }
    hit = h;
    total = t;
  }
};

// probRD's evaluator: the step at which a path first falls to the floor,
// and the probabilities of its first m+1 steps.
//
// Every path adds its prefix probabilities to sum, and to fail from its
// failing step on, each sum in path order. Adding +0.0 to a sum leaves it
// as it is (the sums start at +0 and never become -0), so a path may add
// +0.0 to the entries of fail before its failing step instead of skipping
// them.
struct DrawdownEval {
  static constexpr bool uses_path_prob = false;
  static constexpr bool uses_step_prob = true;
  // A path that has failed in its first k steps needs no later step HPRs.
  static constexpr bool can_settle = true;
  // Most low steps the vectorised runs take (the sums of the low steps are
  // held in registers).
  static constexpr int max_low_steps = 8;
  double floor;     // 1 - lossLevel
  bool fromStart;
  int H;
  const double* prob;
  double* fail;     // H entries
  double* sum;      // H entries
  int k = 0;        // low steps of the low table

  // Low-table entry for k low steps: the prefix probabilities of steps
  // 0..k-1, then what they add to fail (the same, or +0.0 for the steps
  // before the failing one), then v (the running, possibly capped, equity;
  // -Inf once the path has failed, as v is then no longer read) and the
  // failing step (H while the path has not failed). An even count, so
  // entries stay 16-byte aligned.
  int entry_size(int kk) const { return 2 * kk + 2; }
  void set_low_steps(int kk) { k = kk; }
  // What low_built gathers from the finished table, in scratch of
  // aux_size(k) doubles per entry that the walk provides: each entry's row
  // (its first 2k doubles), packed, and each entry's v in an array of its
  // own. The runs with failure bounds read both from start to end.
  static int aux_size(int kk) { return 2 * kk + 1; }
  bool wide = false;  // AVX2 kernels (set by the entry point)
  const double* low_rows = nullptr;
  const double* low_v = nullptr;
  const double* low_base = nullptr;
  // Whether every v of the table is -Inf or a finite number >= 0, which
  // run_bounds needs.
  bool low_v_ordered = false;
  void low_built(const double* low, long long n, double* aux) {
    const int E = entry_size(k), W = 2 * k;
    double* rows = aux;
    double* v = rows + n * W;
    low_base = low;
    low_rows = rows;
    low_v = v;
    low_v_ordered = true;
    for (long long j = 0; j < n; j++) {
      const double* e = low + j * E;
      for (int q = 0; q < W; q++) rows[j * W + q] = e[q];
      v[j] = e[2 * k];
      if (!(v[j] == -INFINITY ||
            (v[j] >= 0 && v[j] < INFINITY && !std::signbit(v[j]))))
        low_v_ordered = false;
    }
  }

  bool settled(const double* e) const { return e[2 * k + 1] < H; }
  void low_init(double* e) const {
    for (int q = 0; q < 2 * k; q++) e[q] = 0.0;
    e[2 * k] = 1.0;
    e[2 * k + 1] = H;
  }
  // The failure search carried one step: v starts at 1 and is capped
  // before every multiplication, which leaves S[0] itself at step 0. Once a
  // path has failed its step stays; v may go on, unread.
  template <bool FROM_START>
  static int search_step(double& v, int failed, double floor, int H, int m,
                         double S) {
    if (!FROM_START && v > 1) v = 1;
    v = v * S;
    return (failed == H && floor >= v) ? m : failed;
  }
  void low_step(double* child, const double* parent, int m, int row,
                double S) const {
    for (int q = 0; q < 2 * k + 2; q++) child[q] = parent[q];
    child[m] = m == 0 ? prob[row] : parent[m - 1] * prob[row];
    double v = parent[2 * k];
    const int failed = (int)parent[2 * k + 1];
    const int now = fromStart ? search_step<true>(v, failed, floor, H, m, S)
                              : search_step<false>(v, failed, floor, H, m, S);
    child[k + m] = now <= m ? child[m] : 0.0;
    child[2 * k] = now < H ? -INFINITY : v;
    child[2 * k + 1] = now;
  }

  // search_step for two paths in the lanes of v, with fm their lane mask
  // of having failed; returns the probabilities pr of the step where the
  // path has failed by then, +0.0 elsewhere.
  template <bool FROM_START>
  static inline __attribute__((always_inline)) kolv_v2d pair_search_step(
      kolv_v2d& v, kolv_v2d& fm, kolv_v2d S, kolv_v2d pr, kolv_v2d one,
      kolv_v2d fl) {
    if (!FROM_START) v = kolv_min(one, v);
    v = v * S;
    fm = kolv_or(fm, kolv_le(v, fl));
    return kolv_and(fm, pr);
  }

  // Any run, one path at a time.
  template <bool FROM_START>
  void run_paths(const WalkRun& r) {
    const int kk = r.k;
    for (int i = 0; i < r.count; i++) {
      const double* e = r.low + (std::ptrdiff_t)i * r.entry;
      const double* S = r.S + i * r.s_stride;
      const double* ph = r.ph + i * r.ph_stride;
      for (int q = 0; q < kk; q++) sum[q] = sum[q] + e[q];
      for (int q = 0; q < kk; q++) fail[q] = fail[q] + e[kk + q];
      double v = e[2 * kk];
      int failed = (int)e[2 * kk + 1];
      double pr = kk > 0 ? e[kk - 1] : 1.0;
      for (int m = kk; m < H; m++) {
        pr = m == 0 ? ph[0] : pr * ph[m - kk];
        failed = search_step<FROM_START>(v, failed, floor, H, m, S[m - kk]);
        sum[m] = sum[m] + pr;
        // +0.0 before the failing step, without a branch to mispredict.
        fail[m] = fail[m] + kolv_keep(failed <= m, pr);
      }
    }
  }

  // Runs of whole paths (no low steps) with step HPRs and probabilities of
  // their own, two paths at a time: each step's sum and fail take the first
  // path, then the second.
  template <bool FROM_START>
  void run_whole_pairs(const WalkRun& r) {
    const kolv_v2d one = {1.0, 1.0}, fl = {floor, floor};
    const kolv_v2d none = {(double)H, (double)H};
    const kolv_v2d v0 = {r.low[0], r.low[0]}, failed0 = {r.low[1], r.low[1]};
    int i = 0;
    for (; i + 2 <= r.count; i += 2) {
      const double* Sa = r.S + i * r.s_stride;
      const double* Sb = Sa + r.s_stride;
      const double* pa = r.ph + i * r.ph_stride;
      const double* pb = pa + r.ph_stride;
      kolv_v2d pr = {pa[0], pb[0]}, v = v0, fm = kolv_lt(failed0, none);
      for (int m = 0; m < H; m++) {
        if (m > 0) pr = pr * kolv_v2d{pa[m], pb[m]};
        const kolv_v2d f = pair_search_step<FROM_START>(
            v, fm, kolv_v2d{Sa[m], Sb[m]}, pr, one, fl);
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
      last.S = r.S + i * r.s_stride;
      last.ph = r.ph + i * r.ph_stride;
      run_paths<FROM_START>(last);
    }
  }

  // Constants of a run for run_pairs.
  template <int NH>
  struct PairConsts {
    kolv_v2d P2[NH > 0 ? NH : 1], S2[NH > 0 ? NH : 1];
    kolv_v2d one, fl, none;
  };

  // Path a and path b of run_pairs (b may be a again, with `both` false,
  // for the last path of an odd run).
  template <int K, int NH, bool FROM_START, bool SHARED_S>
  static inline __attribute__((always_inline)) void pair_add(
      kolv_v2d* lo, kolv_v2d* hi, const PairConsts<NH>& c, const double* ea,
      const double* eb, const double* Sa, const double* Sb, bool both) {
    const kolv_v2d* ra = (const kolv_v2d*)__builtin_assume_aligned(ea, 16);
    const kolv_v2d* rb = (const kolv_v2d*)__builtin_assume_aligned(eb, 16);
#pragma GCC unroll 8
    for (int t = 0; t < K; t++) lo[t] += ra[t];
    if (both) {
#pragma GCC unroll 8
      for (int t = 0; t < K; t++) lo[t] += rb[t];
    }
    if (NH == 0) return;
    kolv_v2d pr = {ea[K - 1], eb[K - 1]};
    kolv_v2d v = {ea[2 * K], eb[2 * K]};
    kolv_v2d fm = kolv_lt(kolv_v2d{ea[2 * K + 1], eb[2 * K + 1]}, c.none);
#pragma GCC unroll 4
    for (int j = 0; j < NH; j++) {
      pr = pr * c.P2[j];
      const kolv_v2d f = pair_search_step<FROM_START>(
          v, fm, SHARED_S ? c.S2[j] : kolv_v2d{Sa[j], Sb[j]}, pr, c.one, c.fl);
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
  template <int K, int NH, bool FROM_START, bool SHARED_S>
  void run_pairs(const WalkRun& r) {
    constexpr int E = 2 * K + 2;
    kolv_v2d lo[K], hi[NH > 0 ? NH : 1];
    double* low_lane[2 * K];
    double* high_lane[NH > 0 ? 2 * NH : 1];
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
    PairConsts<NH> c;
    for (int j = 0; j < NH; j++) {
      c.P2[j] = kolv_v2d{r.ph[j], r.ph[j]};
      if (SHARED_S) c.S2[j] = kolv_v2d{r.S[j], r.S[j]};
    }
    const double Hd = H;
    c.one = kolv_v2d{1.0, 1.0};
    c.fl = kolv_v2d{floor, floor};
    c.none = kolv_v2d{Hd, Hd};
    int i = 0;
    for (; i + 2 <= r.count; i += 2) {
      const double* ea = r.low + (std::ptrdiff_t)i * E;
      const double* Sa = r.S + i * r.s_stride;
      pair_add<K, NH, FROM_START, SHARED_S>(lo, hi, c, ea, ea + E, Sa,
                                            Sa + r.s_stride, true);
    }
    if (i < r.count) {
      const double* ea = r.low + (std::ptrdiff_t)i * E;
      const double* Sa = r.S + i * r.s_stride;
      pair_add<K, NH, FROM_START, SHARED_S>(lo, hi, c, ea, ea, Sa, Sa, false);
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

  // With shared step HPRs that are all finite and >= 0, carrying v through
  // steps k..k+j is nondecreasing in v (capping, and multiplying by the
  // same number >= 0, both are), for v finite and >= 0. The v that fail by
  // step k+j, at any of its steps, are then exactly those up to a bound:
  // the largest double whose carried v is at or below the floor at some
  // step up to k+j (-Inf when none does, +Inf when every finite one does).
  // The doubles >= 0 are in the order of their bit patterns, so the bound
  // is searched among those: from a guess (the floor divided by the step
  // HPRs) in growing strides, then by bisection.
  template <bool FROM_START>
  double fail_bound(const double* S, int j) const {
    auto fails = [&](double v) {
      int failed = H;
      for (int q = 0; q <= j && failed == H; q++)
        failed = search_step<FROM_START>(v, failed, floor, H, q, S[q]);
      return failed < H;
    };
    auto bits = [](double v) {
      uint64_t b;
      __builtin_memcpy(&b, &v, sizeof b);
      return b;
    };
    auto value = [](uint64_t b) {
      double v;
      __builtin_memcpy(&v, &b, sizeof v);
      return v;
    };
    if (!fails(0.0)) return -INFINITY;
    const double big = std::numeric_limits<double>::max();
    if (fails(big)) return INFINITY;
    uint64_t lo = 0, hi = bits(big);  // fails(lo), !fails(hi)
    double guess = -INFINITY, x = floor;
    for (int q = 0; q <= j; q++) {
      x = x / S[q];
      guess = std::max(guess, x);
    }
    if (guess > 0 && guess < big) {
      const uint64_t g = bits(guess);
      if (fails(guess)) {
        lo = g;
        for (uint64_t step = 1; step < hi - g; step *= 2) {
          if (!fails(value(g + step))) {
            hi = g + step;
            break;
          }
          lo = g + step;
        }
      } else {
        hi = g;
        for (uint64_t step = 1; step < g; step *= 2) {
          if (fails(value(g - step))) {
            lo = g - step;
            break;
          }
          hi = g - step;
        }
      }
    }
    while (hi - lo > 1) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (fails(value(mid)))
        lo = mid;
      else
        hi = mid;
    }
    return value(lo);
  }

  // Runs with shared step HPRs that allow fail_bound: a path has failed by
  // step k+j exactly when its v after k steps is at or below bound j (a
  // path that failed in its first k steps has v = -Inf). Every path adds
  // its whole packed row of 2K doubles (sum of steps 0..K-1, then fail of
  // the same, +0.0 before its failing step) to K pairs of sums, and at each
  // later step j the pair (probability, probability if failed by then) to
  // (sum, fail) of that step. Lane 0 of the comparison always holds, as v
  // is never NaN.
  template <int K, int NH>
  void run_bounds(const WalkRun& r, const double* bound) {
    constexpr int E = 2 * K + 2, W = 2 * K;
    double* lane[W];
    for (int q = 0; q < K; q++) {
      lane[q] = sum + q;
      lane[K + q] = fail + q;
    }
    kolv_v2d acc[K], hi[NH], P2[NH], TX[NH];
    for (int t = 0; t < K; t++)
      acc[t] = kolv_v2d{*lane[2 * t], *lane[2 * t + 1]};
    for (int j = 0; j < NH; j++) {
      hi[j] = kolv_v2d{sum[K + j], fail[K + j]};
      P2[j] = kolv_v2d{r.ph[j], r.ph[j]};
      TX[j] = kolv_v2d{INFINITY, bound[j]};
    }
    const std::ptrdiff_t j0 = (r.low - low_base) / E;
    const double* rows = low_rows + j0 * W;
    const double* vv = low_v + j0;
    for (int i = 0; i < r.count; i++) {
      const double* row = rows + (std::ptrdiff_t)i * W;
      const kolv_v2d* x = (const kolv_v2d*)__builtin_assume_aligned(row, 16);
#pragma GCC unroll 8
      for (int t = 0; t < K; t++) acc[t] += x[t];
      kolv_v2d pr = {row[K - 1], row[K - 1]};
      const kolv_v2d v = {vv[i], vv[i]};
#pragma GCC unroll 4
      for (int j = 0; j < NH; j++) {
        pr = pr * P2[j];
        hi[j] += kolv_and(kolv_le(v, TX[j]), pr);
      }
    }
    for (int t = 0; t < K; t++) {
      *lane[2 * t] = acc[t][0];
      *lane[2 * t + 1] = acc[t][1];
    }
    for (int j = 0; j < NH; j++) {
      sum[K + j] = hi[j][0];
      fail[K + j] = hi[j][1];
    }
  }
#if KOLV_AVX2
  // run_bounds with AVX2, on whole packed rows: every path adds its row of
  // 2K doubles (its fail lanes are +0.0 before its failing step) in NY
  // vectors of four and, when 2K is not a multiple of four, a last pair.
  // Each later step j adds the pair (probability, probability if failed by
  // then) of the path to (sum, fail) of that step.
  // One path's whole row added to the accumulators of run_bounds_wide.
  template <int K>
  static inline KOLV_TARGET_AVX2 __attribute__((always_inline)) void wide_row(
      __m256d* acc, __m128d& accx, const double* x) {
    constexpr int W = 2 * K, NY = W / 4, NX = (W % 4) / 2;
#pragma GCC unroll 8
    for (int t = 0; t < NY; t++)
      acc[t] = _mm256_add_pd(acc[t], _mm256_loadu_pd(x + 4 * t));
    if (NX) accx = _mm_add_pd(accx, _mm_loadu_pd(x + 4 * NY));
  }
  template <int K, int NH>
  KOLV_TARGET_AVX2 void run_bounds_wide(const WalkRun& r, const double* bound) {
    constexpr int E = 2 * K + 2, W = 2 * K, NY = W / 4, NX = (W % 4) / 2;
    double* lane[W];
    for (int q = 0; q < K; q++) {
      lane[q] = sum + q;
      lane[K + q] = fail + q;
    }
    __m256d acc[NY > 0 ? NY : 1];
    __m128d accx = _mm_setzero_pd(), hi[NH], P2[NH];
    for (int t = 0; t < NY; t++)
      acc[t] = _mm256_set_pd(*lane[4 * t + 3], *lane[4 * t + 2],
                             *lane[4 * t + 1], *lane[4 * t]);
    if (NX) accx = _mm_set_pd(*lane[4 * NY + 1], *lane[4 * NY]);
    for (int j = 0; j < NH; j++) {
      hi[j] = _mm_set_pd(fail[K + j], sum[K + j]);
      P2[j] = _mm_set1_pd(r.ph[j]);
    }
    const std::ptrdiff_t j0 = (r.low - low_base) / E;
    const double* rows = low_rows + j0 * W;
    const double* vv = low_v + j0;
    // Lane 0 of the comparison always holds (v is never NaN): the pair
    // (probability, probability if failed) of one path is one AND away.
    __m128d TX[NH];
    for (int j = 0; j < NH; j++) TX[j] = _mm_set_pd(bound[j], INFINITY);
    for (int i = 0; i < r.count; i++) {
      const double* row = rows + (std::ptrdiff_t)i * W;
      wide_row<K>(acc, accx, row);
      __m128d pr = _mm_loaddup_pd(row + K - 1);
      const __m128d v = _mm_loaddup_pd(vv + i);
#pragma GCC unroll 4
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
      sum[K + j] = x[0];
      fail[K + j] = x[1];
    }
  }
#endif
  template <int K, int NH>
  void run_bounds_any(const WalkRun& r, const double* bound) {
#if KOLV_AVX2
    if (wide) return run_bounds_wide<K, NH>(r, bound);
#endif
    run_bounds<K, NH>(r, bound);
  }
  template <int K>
  bool run_bounds_nh(const WalkRun& r, const double* bound) {
    switch (r.H - K) {
      case 1: run_bounds_any<K, 1>(r, bound); return true;
      case 2: run_bounds_any<K, 2>(r, bound); return true;
      case 3: run_bounds_any<K, 3>(r, bound); return true;
      case 4: run_bounds_any<K, 4>(r, bound); return true;
      default: return false;
    }
  }
  // run_bounds for the runs that allow it.
  template <bool FROM_START>
  bool try_bounds(const WalkRun& r) {
    const int nh = r.H - r.k;
    if (!low_v_ordered || r.s_stride != 0 || nh < 1 || nh > 4) return false;
    for (int j = 0; j < nh; j++)
      if (!(r.S[j] >= 0 && r.S[j] < INFINITY && !std::signbit(r.S[j])))
        return false;
    double bound[4];
    for (int j = 0; j < nh; j++) bound[j] = fail_bound<FROM_START>(r.S, j);
    switch (r.k) {
      case 1: return run_bounds_nh<1>(r, bound);
      case 2: return run_bounds_nh<2>(r, bound);
      case 3: return run_bounds_nh<3>(r, bound);
      case 4: return run_bounds_nh<4>(r, bound);
      case 5: return run_bounds_nh<5>(r, bound);
      case 6: return run_bounds_nh<6>(r, bound);
      case 7: return run_bounds_nh<7>(r, bound);
      case 8: return run_bounds_nh<8>(r, bound);
      default: return false;
    }
  }

  template <int K, bool FROM_START, bool SHARED_S>
  bool run_pairs_nh(const WalkRun& r) {
    switch (r.H - K) {
      case 0: run_pairs<K, 0, FROM_START, SHARED_S>(r); return true;
      case 1: run_pairs<K, 1, FROM_START, SHARED_S>(r); return true;
      case 2: run_pairs<K, 2, FROM_START, SHARED_S>(r); return true;
      case 3: run_pairs<K, 3, FROM_START, SHARED_S>(r); return true;
      case 4: run_pairs<K, 4, FROM_START, SHARED_S>(r); return true;
      default: return false;
    }
  }
  template <bool FROM_START, bool SHARED_S>
  bool run_pairs_k(const WalkRun& r) {
    switch (r.k) {
      case 1: return run_pairs_nh<1, FROM_START, SHARED_S>(r);
      case 2: return run_pairs_nh<2, FROM_START, SHARED_S>(r);
      case 3: return run_pairs_nh<3, FROM_START, SHARED_S>(r);
      case 4: return run_pairs_nh<4, FROM_START, SHARED_S>(r);
      case 5: return run_pairs_nh<5, FROM_START, SHARED_S>(r);
      case 6: return run_pairs_nh<6, FROM_START, SHARED_S>(r);
      case 7: return run_pairs_nh<7, FROM_START, SHARED_S>(r);
      case 8: return run_pairs_nh<8, FROM_START, SHARED_S>(r);
      default: return false;
    }
  }
  template <bool FROM_START>
  void run_with(const WalkRun& r) {
    const int nh = r.H - r.k;
    if (r.k == 0 && r.entry == 0 && r.s_stride == H && r.ph_stride == H)
      return run_whole_pairs<FROM_START>(r);
    const bool vec = r.k > 0 && r.ph_stride == 0 && r.entry == entry_size(r.k);
    if (vec && try_bounds<FROM_START>(r)) return;
    if (vec && r.s_stride == 0 && run_pairs_k<FROM_START, true>(r)) return;
    if (vec && r.s_stride == nh && run_pairs_k<FROM_START, false>(r)) return;
    run_paths<FROM_START>(r);
  }
  // One path of the walk's long horizons, its step HPRs from s.next(row)
  // in step order: the operations of run_paths for one path with no low
  // steps.
  template <bool FROM_START, class Steps>
  void path_from(const int* d, const double* prob, Steps& s) {
    double v = 1.0, pr = 1.0;
    int failed = H;
    for (int m = 0; m < H; m++) {
      pr = m == 0 ? prob[d[0]] : pr * prob[d[m]];
      failed = search_step<FROM_START>(v, failed, floor, H, m, s.next(d[m]));
      sum[m] = sum[m] + pr;
      fail[m] = fail[m] + kolv_keep(failed <= m, pr);
    }
  }
  template <class Steps>
  void path(const int* d, int, const double* prob, Steps& s) {
    if (fromStart)
      path_from<true>(d, prob, s);
    else
      path_from<false>(d, prob, s);
  }
  void run(const WalkRun& r) {
    if (fromStart)
      run_with<true>(r);
    else
      run_with<false>(r);
  }
};


#endif
