// probRD: per step, over a range of paths, the probability mass of those
// that have fallen to the loss level (from the start or from the running
// peak), beside the mass of all of them.
//
// The evaluator finds the step at which each path first falls to the fail
// level (failure.h) and adds the probabilities of its first m+1 steps to
// sum, and to fail from its failing step on, each sum in path order. Why its kernels give
// the bits of that plain walk:
//  - Adding +0.0 to a sum leaves it as it is (the sums start at +0 and
//    never become -0), so a path may add +0.0 to the entries of fail
//    before its failing step instead of skipping them.
//  - The low table (walk.h) holds, per low index, the prefix probabilities
//    and fail contributions of the first k steps and the search state
//    after them, formed by the same operations as path by path.
//  - The pair kernels hold two paths in the two lanes and add the first
//    path's lane to each sum, then the second's: the order of the plain
//    walk.
//  - The failure bounds (fail_bound.h) replace the search over a run's
//    shared later steps by one comparison that is exactly equivalent.
//  - Blocks (sums.h): a run's addends to one sum, taken at once, give the
//    bits of adding them one at a time when they pass the tests there;
//    otherwise the same addends are taken in the chunks that pass, and one
//    at a time where a chunk does not. The sums of the low steps take
//    their blocks from chunks of the table (the same addends in the same
//    order whenever the walk comes back to it), the later steps below the
//    top from a cache of whole runs (the addends of step k+j depend only
//    on the rows of steps 0..k+j), the top steps from a block kernel over
//    the run. This needs every entry of prob >= 0.
//    A block's q sum to the same in any order, and +0.0 adds nothing to
//    one, so fail's block of a whole run may be taken over just the
//    entries that have failed: the first ones in the order of v.
#include "walk.h"
#include "walk_threads.h"
#include "avx2.h"
#include "fail_bound.h"
#include "failure.h"
#include "probrd_kernels.h"
#include "probrd_entry.h"
#include "probrd_later.h"
#include "probrd_low_sums.h"
#include "probrd_pairs.h"
#include "sums.h"

#include <algorithm>

namespace {

// How deep the walk builds probRD's low table.
struct DrawdownTable : WalkTablePolicy {
  // Most low steps: KOLV_BOUND_LOW with the fixed table, whose runs take
  // the bounds kernels (the sums of the low steps held in registers), and
  // 12 with the per-path source, where every low step saves each path a pow
  // (its runs take the pair kernels up to 8 low steps and 4 later steps;
  // beyond, one pass for the low sums and the later steps in pairs).
  static int max_low_steps(bool fixed) { return fixed ? KOLV_BOUND_LOW : 12; }
  // Whether the low sums of a table of k steps that the walk comes back to
  // `runs` times take blocks of the table's chunks.
  static bool caches_low(int k, double runs) {
    return runs >= 4.0 * k * std::log2(std::max(runs, 2.0));
  }
  // With the fixed table, a table whose low sums the walk would not come
  // back to often enough to cache takes one low step fewer when they are
  // cached then: the bounds kernels no longer add a path's low sums, and
  // the runs of B times as many passes cost less. Otherwise, runs that
  // take the bounds kernels one path at a time (their low sums not cached)
  // and leave fewer than 8 later steps take up to two low steps fewer to
  // have 8, the AVX2 kernel's two full groups of four, when the low sums
  // are still not cached then.
  static int low_steps(int k, int B, bool fixed, double n, int H) {
    const auto runs = [&](int kk) { return n / std::pow((double)B, kk); };
    if (fixed && k >= 2 && !caches_low(k, runs(k)) &&
        caches_low(k - 1, runs(k - 1)))
      return k - 1;
    const int want = H - 8;
    if (!fixed || H - k >= 8 || want < k - 2 || want < 1) return k;
    if (caches_low(k, runs(k)) || caches_low(want, runs(want))) return k;
    return want;
  }
  // With the fixed table, at least B^3 paths an entry (and 16) when that
  // leaves two low steps or more, B^2 otherwise: the runs' sums take
  // blocks when the walk comes back to the table often, and a table of
  // fewer entries stays nearer the core, but runs of B paths cost more
  // than their blocks save.
  static double paths_per_entry(int B, bool fixed, double n) {
    const double b = B;
    if (!fixed) return b;
    return std::max(n >= b * b * b * b * b ? b * b * b : b * b, 16.0);
  }
  static int entry_size(int k) { return drawdown_entry_size(k); }
  // What low_built gathers from the finished table, in scratch of
  // aux_size(k) doubles per entry that the walk provides, for the runs with
  // failure bounds: each entry's probability of its k steps and its v, in
  // arrays of their own, and for each of the 2k sums of the low steps the
  // prefix sums (sums.h) over the chunks of what the entries add to it, on
  // that sum's current grid (DrawdownLowSums).
  static int aux_size(int k) { return 2 * k + 2; }
};

struct DrawdownEval : WalkEvalDefaults {
  static constexpr bool uses_step_prob = true;
  // A path that has failed in its first k steps needs no later step HPRs.
  static constexpr bool can_settle = true;
  using TablePolicy = DrawdownTable;
  double level;     // the fail level, 1 - lossLevel (failure.h)
  bool fromStart;
  int H;
  int B;            // outcome rows
  const double* prob;
  double* fail;     // H entries
  double* sum;      // H entries
  // Whether the bounds runs take the AVX2 kernels, and the low sums the
  // AVX2 build of their chunks' blocks: -1 until first asked (calls with no
  // bounds run never look). The one place where they are chosen.
  int wide = -1;
  bool wide_kernels() {
    if (wide < 0) wide = kolv_avx2_enabled();
    return wide;
  }
  int k = 0;        // low steps of the low table

  // Low-table entry for k low steps: probrd_entry.h.
  int entry_size(int kk) const { return DrawdownTable::entry_size(kk); }
  void set_low_steps(int kk) { k = kk; }
  // The low table and its sums (probrd_low_sums.h), and each entry's
  // probability of its k steps and its v in arrays of their own.
  DrawdownLowSums lows;
  const double* low_a = nullptr;
  const double* low_v = nullptr;
  // About the number of paths of the call.
  double paths = 0;
  // The pair kernels and the runs one path at a time (probrd_pairs.h).
  DrawdownPairs pairs;

  // The later steps of the bounds runs with the low sums taken as blocks
  // (probrd_later.h).
  DrawdownLaterSteps later;
  long long first_path = 0;                 // the call's first path number
  long long next_path = 0;                  // of the next run
  // Whether every v of the table is -Inf or a finite number >= 0, which
  // the failure bounds need.
  bool low_v_ordered = false;
  // Whether every entry of prob is >= 0 (no NaN), which the blocks need:
  // every addend of the sums is then >= 0, -0.0, +Inf or NaN.
  bool probs_ok = false;
  void low_built(const double* low, long long n, double* aux, Scratch& sc) {
    const int E = entry_size(k);
    double* a = aux;
    double* v = aux + n;
    lows.init(low, n, k, sum, fail, (uint64_t*)(aux + 2 * n));
    low_a = a;
    low_v = v;
    low_v_ordered = true;
    for (long long j = 0; j < n; j++) {
      const double* e = low + j * E;
      a[j] = k > 0 ? e[drawdown_entry_sum(k - 1)] : 1.0;
      v[j] = e[drawdown_entry_v(k)];
      if (!(v[j] == -INFINITY ||
            (v[j] >= 0 && v[j] < INFINITY && !std::signbit(v[j]))))
        low_v_ordered = false;
    }
    const double runs = paths / (double)n;
    lows.cached = DrawdownTable::caches_low(k, runs);
    if (lows.cached) lows.chunk_Q = sc.more<double>((size_t)lows.nch * 2);
    later.build(&lows, low_a, B, k, H - k, runs, low_v_ordered, v, sc);
  }

  bool settled(const double* e) const { return e[drawdown_entry_failed(k)] < H; }
  void low_init(double* e) const {
    for (int q = 0; q < 2 * k; q++) e[q] = 0.0;
    e[drawdown_entry_v(k)] = 1.0;
    e[drawdown_entry_failed(k)] = H;
  }
  void low_step(double* child, const double* parent, int m, int row,
                double S) const {
    std::memcpy(child, parent, sizeof(double) * drawdown_entry_size(k));
    child[drawdown_entry_sum(m)] =
        m == 0 ? prob[row] : parent[drawdown_entry_sum(m - 1)] * prob[row];
    double v = parent[drawdown_entry_v(k)];
    const int failed = (int)parent[drawdown_entry_failed(k)];
    const int now = fromStart ? kolv_fail_step<true>(v, failed, level, H, m, S)
                              : kolv_fail_step<false>(v, failed, level, H, m, S);
    child[drawdown_entry_fail(k, m)] = now <= m ? child[drawdown_entry_sum(m)] : 0.0;
    child[drawdown_entry_v(k)] = now < H ? -INFINITY : v;
    child[drawdown_entry_failed(k)] = now;
  }

  // The bounds run of the table's entries j0..j0+count-1 and nh later
  // steps, with no low steps of its own (k = 0; rows, low_sum and low_fail
  // for a caller that sets k).
  BoundsRun table_run(long long j0, long long count, int nh, const double* ph,
                      const double* bound) const {
    BoundsRun b;
    b.k = 0;
    b.rows = lows.table + j0 * entry_size(k);
    b.low_sum = sum;
    b.low_fail = fail;
    b.nh = nh;
    b.count = count;
    b.a = low_a + j0;
    b.v = low_v + j0;
    b.ph = ph;
    b.bound = bound;
    b.sum = sum + k;
    b.fail = fail + k;
    return b;
  }

  // The bounds kernels for the Shared runs that allow them: 1 to 16 steps
  // past the table, all of their step HPRs finite and >= 0, every v of the
  // table ordered, and every entry of prob >= 0.
  template <bool FROM_START>
  bool try_bounds(const WalkRun& r) {
    const int nh = r.H - r.k;
    if (!probs_ok || !low_v_ordered || r.k < 1 || r.k > KOLV_BOUND_LOW ||
        nh < 1 || nh > KOLV_BOUND_STEPS)
      return false;
    for (int j = 0; j < nh; j++)
      if (!(r.S[j] >= 0 && r.S[j] < INFINITY && !std::signbit(r.S[j])))
        return false;
    later.run_slots(run_first - r.j0);
    // The bounds of the cached steps depend only on their rows, which the
    // run's slots stand for: each is found once a call.
    // So does the chain of quotients behind a bound's guess: the steps
    // above take theirs on from the last cached step's.
    double bound[KOLV_BOUND_STEPS];
    double x = level, guess = -INFINITY;
    for (int j = 0; j < nh; j++) {
      if (j < later.cached) {
        LaterSlot& e = later.slot(j);
        if (std::isnan(e.bound)) {
          kolv_fail_bound_guess(r.S, j, j, &x, &guess);
          e.guess_x = x;
          e.guess = guess;
          e.bound = kolv_fail_bound_from<FROM_START>(r.S, j, guess, level, H);
        }
        x = e.guess_x;
        guess = e.guess;
        bound[j] = e.bound;
      } else {
        double xj = x, gj = guess;
        kolv_fail_bound_guess(r.S, later.cached, j, &xj, &gj);
        bound[j] = kolv_fail_bound_from<FROM_START>(r.S, j, gj, level, H);
      }
    }
    if (lows.cached)
      lows.sums(r.j0, r.count, run_first - first_path < lows.n, wide_kernels());
    BoundsRun b = table_run(r.j0, r.count, nh, r.ph, bound);
    if (!lows.cached) b.k = r.k;
    if (later.on) {
      // The same run over the whole table, for the cached steps: formed as
      // b is, not copied from it, whose fields were just written (a copy
      // reads them in wider loads than their stores, which stalls).
      const BoundsRun all = table_run(0, lows.n, nh, r.ph, bound);
      later.sums(b, all, r.j0, wide_kernels());
    } else {
      probrd_bounds(b, wide_kernels());
    }
    return true;
  }

  template <bool FROM_START>
  void run_with(const WalkRun& r) {
    switch (r.kind) {
      case RunKind::Sampled:
        return pairs.run_whole_pairs<FROM_START>(r);
      case RunKind::Shared:
        if (try_bounds<FROM_START>(r) || pairs.try_pairs<FROM_START, true>(r)) return;
        break;
      case RunKind::PerPath:
        if (pairs.try_pairs<FROM_START, false>(r)) return;
        if (r.k >= 1 && r.H - r.k <= DrawdownPairs::KOLV_PAIR_LATER) {
          // The low sums in one pass over the entries, then the later steps.
          lows.one_by_one(r.j0, r.count, nullptr);
          pairs.later_pairs<FROM_START>(r);
          return;
        }
        break;
    }
    pairs.run_paths<FROM_START>(r);
  }
  long long run_first = 0;  // path number of the current run's first path
  void run(const WalkRun& r) {
    run_first = next_path;
    next_path += r.count;
    if (fromStart)
      run_with<true>(r);
    else
      run_with<false>(r);
  }

  template <class Steps>
  void path(const int* d, int, const double* prob, Steps& s) {
    if (fromStart)
      pairs.path<true>(d, prob, s);
    else
      pairs.path<false>(d, prob, s);
  }
};

// The evaluator of the range b .. e of paths, into fail and sum (H
// entries each, zero).
void drawdown_setup(DrawdownEval& ev, const WalkSpec& ws, double level,
                    bool from_start, double b, double e, double* fv, double* sv) {
  const int H = ws.H;
  ev.level = level;
  ev.fromStart = from_start;
  ev.H = H;
  ev.B = ws.B;
  ev.prob = ws.prob;
  ev.fail = fv;
  ev.sum = sv;
  ev.pairs.level = level;
  ev.pairs.H = H;
  ev.pairs.fail = fv;
  ev.pairs.sum = sv;
  ev.paths = e - b + 1;
  ev.probs_ok = true;
  for (int j = 0; j < ws.B; j++)
    if (!(ws.prob[j] >= 0)) ev.probs_ok = false;
  // The range's first path as the walk counts it (walk_range; it raises
  // the errors).
  const double first = std::trunc(b - 1);
  ev.first_path = ev.next_path =
      first >= 0 && first <= INT_MAX ? (long long)first : 0;
}

}  // namespace

SEXP probRD(SEXP beg, SEXP end, SEXP lossLevel, SEXP object, SEXP horizon,
            SEXP sample, SEXP fromStart) {
  int nprot = 0;
  SEXP prob = kolv_as_double(kolv_element(object, KOLV_PROB), &nprot);
  SEXP adjust = kolv_as_double(kolv_element(object, KOLV_ADJUST), &nprot);
  const double b = Rf_asReal(beg), e = Rf_asReal(end), s = Rf_asReal(sample);
  const double level = kolv_fail_level(Rf_asReal(lossLevel));
  const int H = Rf_asInteger(horizon);
  const int from_start = Rf_asInteger(fromStart);

  SEXP fail = PROTECT(Rf_allocVector(REALSXP, H));
  nprot++;
  SEXP sum = PROTECT(Rf_allocVector(REALSXP, H));
  nprot++;
  double* fv = REAL(fail);
  double* sv = REAL(sum);
  for (int k = 0; k < H; k++) fv[k] = sv[k] = 0;
  WalkSpec ws;
  walk_prepare(object, prob, adjust, H, b, e, s, &ws, &nprot);

  DrawdownEval ev;
  drawdown_setup(ev, ws, level, from_start != 0, b, e, fv, sv);
  walk_paths(ws, ev, &nprot);

  const char* names[] = {"fail", "sum", ""};
  SEXP result = PROTECT(Rf_mkNamed(VECSXP, names));
  nprot++;
  SET_VECTOR_ELT(result, 0, fail);
  SET_VECTOR_ELT(result, 1, sum);
  UNPROTECT(nprot);
  return result;
}

// kolv_probrd_chunks: probRD(begs[c], ends[c], lossLevel, object, horizon, 0,
// fromStart) for every chunk c, as a list of their results, the chunks on
// up to `threads` threads.
SEXP kolv_probrd_chunks(SEXP begs, SEXP ends, SEXP lossLevel, SEXP object,
                        SEXP horizon, SEXP fromStart, SEXP threads) {
  int nprot = 0;
  SEXP prob = kolv_as_double(kolv_element(object, KOLV_PROB), &nprot);
  SEXP adjust = kolv_as_double(kolv_element(object, KOLV_ADJUST), &nprot);
  SEXP bv = kolv_as_double(begs, &nprot);
  SEXP ev_ = kolv_as_double(ends, &nprot);
  if (Rf_xlength(bv) != Rf_xlength(ev_) || Rf_xlength(bv) > INT_MAX)
    Rf_error("begs and ends must have one entry for each chunk");
  const int n = (int)Rf_xlength(bv);
  const double level = kolv_fail_level(Rf_asReal(lossLevel));
  const int H = Rf_asInteger(horizon);
  const bool from_start = Rf_asInteger(fromStart) != 0;
  const KolvThreads t = kolv_read_threads(threads);
  if (H == NA_INTEGER || H < 0) Rf_error("horizon must be a whole number of at least 0");

  SEXP result = PROTECT(Rf_allocVector(VECSXP, n));
  nprot++;
  double** fv = (double**)R_alloc(n > 0 ? n : 1, sizeof(double*));
  double** sv = (double**)R_alloc(n > 0 ? n : 1, sizeof(double*));
  int* hs = (int*)R_alloc(n > 0 ? n : 1, sizeof(int));
  const char* names[] = {"fail", "sum", ""};
  for (int c = 0; c < n; c++) {
    SEXP one = Rf_mkNamed(VECSXP, names);
    SET_VECTOR_ELT(result, c, one);
    SEXP fail = Rf_allocVector(REALSXP, H);
    SET_VECTOR_ELT(one, 0, fail);
    SEXP sum = Rf_allocVector(REALSXP, H);
    SET_VECTOR_ELT(one, 1, sum);
    fv[c] = REAL(fail);
    sv[c] = REAL(sum);
    hs[c] = H;
  }
  WalkSpec ws;
  walk_prepare(object, prob, adjust, H, 1, 0, 0, &ws, &nprot);
  const double* b = REAL(bv);
  const double* e = REAL(ev_);
  const auto setup = [&](int c, DrawdownEval& ev) {
    for (int k = 0; k < H; k++) fv[c][k] = sv[c][k] = 0;
    drawdown_setup(ev, ws, level, from_start, b[c], e[c], fv[c], sv[c]);
  };
  const auto finish = [](int, DrawdownEval&) {};
  // About a millisecond: a million paths of the fixed table, a hundred
  // thousand with the multiplier.
  walk_chunks<DrawdownEval>(ws, n, b, e, hs, t, ws.fixed ? 1e6 : 1e5, setup,
                            finish, &nprot);
  UNPROTECT(nprot);
  return result;
}
