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
#ifdef __SSE2__
#include <emmintrin.h>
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

// Upper bound on the walk's low table, whatever the horizon and range: it
// is read for every path and is kept near the caches.
constexpr double KOLV_TABLE_BYTES = 4.0 * 1024 * 1024;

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
//   bool settled(const double* e);          // no step HPRs after entry e
//   int entry_size(int k);                   // doubles per low-table entry
//   void low_init(double* e);                // state before step 0
//   void low_step(double* child, const double* parent, int m, int row,
//                 double S);                 // fold step m on `row`
//   void run(const WalkRun& r);              // evaluate and accumulate
template <class Eval>
void walk_paths(const WalkSpec& ws, Eval& ev);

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
inline kolv_v2d kolv_eq(kolv_v2d a, kolv_v2d b) {
  return (kolv_v2d)_mm_cmpeq_pd((__m128d)a, (__m128d)b);
}
inline kolv_v2d kolv_and(kolv_v2d m, kolv_v2d x) {
  return (kolv_v2d)_mm_and_pd((__m128d)m, (__m128d)x);
}
inline kolv_v2d kolv_select(kolv_v2d m, kolv_v2d a, kolv_v2d b) {
  return (kolv_v2d)_mm_or_pd(_mm_and_pd((__m128d)m, (__m128d)a),
                             _mm_andnot_pd((__m128d)m, (__m128d)b));
}
#else
inline kolv_v2d kolv_lt(kolv_v2d a, kolv_v2d b) { return (kolv_v2d)(a < b); }
inline kolv_v2d kolv_le(kolv_v2d a, kolv_v2d b) { return (kolv_v2d)(a <= b); }
inline kolv_v2d kolv_eq(kolv_v2d a, kolv_v2d b) { return (kolv_v2d)(a == b); }
inline kolv_v2d kolv_and(kolv_v2d m, kolv_v2d x) {
  return (kolv_v2d)((kolv_v2i)m & (kolv_v2i)x);
}
inline kolv_v2d kolv_select(kolv_v2d m, kolv_v2d a, kolv_v2d b) {
  return (kolv_v2d)(((kolv_v2i)a & (kolv_v2i)m) | ((kolv_v2i)b & ~(kolv_v2i)m));
}
#endif

// prob_profit's evaluator: the final equity of a path against the target.
struct ProfitEval {
  static constexpr bool uses_path_prob = true;
  static constexpr bool uses_step_prob = false;
  static constexpr bool can_settle = false;
  bool settled(const double*) const { return false; }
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
// A run is evaluated in passes of up to `pass` paths. The first pass
// finishes every path (its prefix probabilities of steps k and later into
// buf, its failure search); the second adds every path's prefix
// probabilities to sum, and to fail from its failing step on, each sum
// still in path order.
struct DrawdownEval {
  static constexpr bool uses_path_prob = false;
  static constexpr bool uses_step_prob = true;
  // A path that has failed in its first k steps needs no later step HPRs.
  static constexpr bool can_settle = true;
  bool settled(const double* e) const { return e[lanes() + 1] < H; }
  double floor;     // 1 - lossLevel
  bool fromStart;
  int H;
  const double* prob;
  double* fail;     // H entries
  double* sum;      // H entries
  int pass;         // paths per pass
  double* buf;      // pass * lanes(), 16-byte aligned
  double* fail_at;  // pass entries: each path's failing step, H for none

  // Lanes of a row of prefix probabilities: H rounded up to an even count.
  int lanes() const { return (H + 1) / 2 * 2; }
  // Low-table entry: the prefix probabilities of steps 0..k-1 in a row of
  // lanes() (lanes from k on stay 0), then v (the running, possibly capped,
  // equity) and the failing step (H while the path has not failed).
  int entry_size(int) const { return lanes() + 2; }
  void low_init(double* e) const {
    for (int q = 0; q < lanes(); q++) e[q] = 0.0;
    e[lanes()] = 1.0;
    e[lanes() + 1] = H;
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
    const int L = lanes();
    for (int q = 0; q < L; q++) child[q] = parent[q];
    child[m] = m == 0 ? prob[row] : parent[m - 1] * prob[row];
    double v = parent[L];
    const int failed = (int)parent[L + 1];
    child[L + 1] = fromStart ? search_step<true>(v, failed, floor, H, m, S)
                             : search_step<false>(v, failed, floor, H, m, S);
    child[L] = v;
  }

  // What a row of buf needs from a low-table entry: with NV pairs known,
  // the sums read the pairs below step k from the entry itself, so only the
  // lane k-1 of a pair that straddles k; otherwise (NV = 0) the whole row.
  template <int NV>
  void low_into_buf(const double* e, double* b, int k) const {
    if (NV > 0) {
      if (k & 1) b[k - 1] = e[k - 1];
      return;
    }
    const kolv_v2d* from = (const kolv_v2d*)__builtin_assume_aligned(e, 16);
    kolv_v2d* to = (kolv_v2d*)__builtin_assume_aligned(b, 16);
    for (int p = 0; p < lanes() / 2; p++) to[p] = from[p];
  }

  // Steps k..H-1 of path i of a run: its prefix probabilities into row
  // i - i0 of buf, its failing step into fail_at.
  template <int NV, bool FROM_START>
  void finish_one(const WalkRun& r, int i, int i0) {
    const int k = r.k, L = lanes();
    const double* e = r.low + (std::ptrdiff_t)i * r.entry;
    double* b = buf + (std::ptrdiff_t)(i - i0) * L;
    const double* S = r.S + i * r.s_stride;
    const double* ph = r.ph + i * r.ph_stride;
    double v = e[L];
    int failed = (int)e[L + 1];
    int m = k;
    double pr = k > 0 ? e[k - 1] : 1.0;
    low_into_buf<NV>(e, b, k);
    if (m == 0 && H > 0) {
      pr = ph[0];
      b[0] = pr;
      failed = search_step<FROM_START>(v, failed, floor, H, 0, S[0]);
      m = 1;
    }
    for (; m < H; m++) {
      pr = pr * ph[m - k];
      b[m] = pr;
      failed = search_step<FROM_START>(v, failed, floor, H, m, S[m - k]);
    }
    fail_at[i - i0] = failed;
  }

  // The same for runs whose paths share the rows of their last NH steps,
  // two paths at a time; their step HPRs are shared too (the fixed table)
  // or are each path's own.
  template <int NV, int NH, bool FROM_START, bool SHARED_S>
  void finish_pairs(const WalkRun& r, int i0, int i1) {
    const int k = r.k, L = lanes();
    const double Hd = H;
    kolv_v2d S2[NH], P2[NH], M2[NH];
    for (int j = 0; j < NH; j++) {
      if (SHARED_S) S2[j] = kolv_v2d{r.S[j], r.S[j]};
      P2[j] = kolv_v2d{r.ph[j], r.ph[j]};
      M2[j] = kolv_v2d{(double)(k + j), (double)(k + j)};
    }
    const kolv_v2d one = {1.0, 1.0}, fl = {floor, floor}, none = {Hd, Hd};
    int i = i0;
    for (; i + 2 <= i1; i += 2) {
      const double* ea = r.low + (std::ptrdiff_t)i * r.entry;
      const double* eb = ea + r.entry;
      double* ba = buf + (std::ptrdiff_t)(i - i0) * L;
      double* bb = ba + L;
      const double* Sa = r.S + i * r.s_stride;
      const double* Sb = Sa + r.s_stride;
      kolv_v2d pr = {ea[k - 1], eb[k - 1]};
      kolv_v2d v = {ea[L], eb[L]};
      kolv_v2d fs = {ea[L + 1], eb[L + 1]};
      low_into_buf<NV>(ea, ba, k);
      low_into_buf<NV>(eb, bb, k);
#pragma GCC unroll 4
      for (int j = 0; j < NH; j++) {
        pr = pr * P2[j];
        ba[k + j] = pr[0];
        bb[k + j] = pr[1];
        if (!FROM_START) v = kolv_select(kolv_lt(one, v), one, v);
        v = v * (SHARED_S ? S2[j] : kolv_v2d{Sa[j], Sb[j]});
        fs = kolv_select(kolv_and(kolv_eq(fs, none), kolv_le(v, fl)), M2[j], fs);
      }
      fail_at[i - i0] = fs[0];
      fail_at[i + 1 - i0] = fs[1];
    }
    if (i < i1) finish_one<NV, FROM_START>(r, i, i0);
  }

  template <int NV, bool FROM_START, bool SHARED_S>
  void finish_runs(const WalkRun& r, int i0, int i1) {
    switch (r.H - r.k) {
      case 1: return finish_pairs<NV, 1, FROM_START, SHARED_S>(r, i0, i1);
      case 2: return finish_pairs<NV, 2, FROM_START, SHARED_S>(r, i0, i1);
      case 3: return finish_pairs<NV, 3, FROM_START, SHARED_S>(r, i0, i1);
      case 4: return finish_pairs<NV, 4, FROM_START, SHARED_S>(r, i0, i1);
      default: break;
    }
    for (int i = i0; i < i1; i++) finish_one<NV, FROM_START>(r, i, i0);
  }

  template <int NV, bool FROM_START>
  void finish_paths(const WalkRun& r, int i0, int i1) {
    if (r.ph_stride == 0 && r.k > 0) {
      if (r.s_stride == 0)
        finish_runs<NV, FROM_START, true>(r, i0, i1);
      else
        finish_runs<NV, FROM_START, false>(r, i0, i1);
      return;
    }
    for (int i = i0; i < i1; i++) finish_one<NV, FROM_START>(r, i, i0);
  }

  // The second pass: path i's pairs below KP from its low-table entry, the
  // others from its row of buf. KP is dispatched from kp at compile time.
  template <int NV, int KP>
  void add_pass(int kp, const double* base, int entry, int count, int L,
                kolv_v2d* acc_sum, kolv_v2d* acc_fail, const kolv_v2d* lane) {
    if (KP < kp && KP < NV)
      return add_pass<NV, (KP < NV ? KP + 1 : NV)>(kp, base, entry, count, L,
                                                   acc_sum, acc_fail, lane);
    kolv_v2d s[NV], f[NV];
    for (int p = 0; p < NV; p++) {
      s[p] = acc_sum[p];
      f[p] = acc_fail[p];
    }
    for (int i = 0; i < count; i++) {
      const kolv_v2d* e = (const kolv_v2d*)__builtin_assume_aligned(
          base + (std::ptrdiff_t)i * entry, 16);
      const kolv_v2d* b = (const kolv_v2d*)__builtin_assume_aligned(
          buf + (std::ptrdiff_t)i * L, 16);
      const kolv_v2d fv = kolv_v2d{fail_at[i], fail_at[i]};
#pragma GCC unroll 8
      for (int p = 0; p < NV; p++) {
        const kolv_v2d x = p < KP ? e[p] : b[p];
        s[p] += x;
        f[p] += kolv_and(kolv_le(fv, lane[p]), x);
      }
    }
    for (int p = 0; p < NV; p++) {
      acc_sum[p] = s[p];
      acc_fail[p] = f[p];
    }
  }

  // Paths of up to 2 * NV steps: the sums stay in registers for the run,
  // two steps to a vector (buf rows are 16-byte aligned and of even size).
  // Failing paths add to fail from their failing step on through a lane
  // mask (adding +0.0 leaves a sum that starts at +0 as it is).
  template <int NV, bool FROM_START>
  void run_vec(const WalkRun& r) {
    const int L = lanes();
    kolv_v2d acc_sum[NV], acc_fail[NV], lane[NV];
#pragma GCC unroll 8
    for (int p = 0; p < NV; p++) {
      const int q = 2 * p;
      acc_sum[p] = kolv_v2d{sum[q], q + 1 < H ? sum[q + 1] : 0.0};
      acc_fail[p] = kolv_v2d{fail[q], q + 1 < H ? fail[q + 1] : 0.0};
      lane[p] = kolv_v2d{(double)q, (double)(q + 1)};
    }
    const int kp = r.k / 2;  // pairs wholly below step k
    for (int i0 = 0; i0 < r.count; i0 += pass) {
      const int i1 = std::min(r.count, i0 + pass);
      finish_paths<NV, FROM_START>(r, i0, i1);
      const double* base = r.low + (std::ptrdiff_t)i0 * r.entry;
      add_pass<NV, 0>(kp, base, r.entry, i1 - i0, L, acc_sum, acc_fail, lane);
    }
#pragma GCC unroll 8
    for (int p = 0; p < NV; p++) {
      const int q = 2 * p;
      sum[q] = acc_sum[p][0];
      fail[q] = acc_fail[p][0];
      if (q + 1 < H) {
        sum[q + 1] = acc_sum[p][1];
        fail[q + 1] = acc_fail[p][1];
      }
    }
  }

  // Any horizon, sums in memory.
  template <bool FROM_START>
  void run_any(const WalkRun& r) {
    const int L = lanes();
    for (int i0 = 0; i0 < r.count; i0 += pass) {
      const int i1 = std::min(r.count, i0 + pass);
      finish_paths<0, FROM_START>(r, i0, i1);
      for (int i = 0; i < i1 - i0; i++) {
        const double* b = buf + (std::ptrdiff_t)i * L;
        for (int q = 0; q < H; q++) sum[q] = sum[q] + b[q];
        for (int q = (int)fail_at[i]; q < H; q++) fail[q] = fail[q] + b[q];
      }
    }
  }

  template <bool FROM_START>
  void run_with(const WalkRun& r) {
    switch ((H + 1) / 2) {
      case 0: return;  // no steps: nothing to add
      case 1: return run_vec<1, FROM_START>(r);
      case 2: return run_vec<2, FROM_START>(r);
      case 3: return run_vec<3, FROM_START>(r);
      case 4: return run_vec<4, FROM_START>(r);
      case 5: return run_vec<5, FROM_START>(r);
      case 6: return run_vec<6, FROM_START>(r);
      case 7: return run_vec<7, FROM_START>(r);
      case 8: return run_vec<8, FROM_START>(r);
      default: return run_any<FROM_START>(r);
    }
  }
  void run(const WalkRun& r) {
    if (fromStart)
      run_with<true>(r);
    else
      run_with<false>(r);
  }
};


#endif
