// prob_profit: over a range of paths, the probability mass of those whose
// final equity reaches the profit target, beside the mass of all of them.
//
// The walk (walk.h) hands the evaluator runs of paths. Each path's final
// equity is G = 1.0 * S[0] * ... * S[H-1] in step order: the low table
// holds the product over the run's first k steps (the same operations on
// the same operands as forming it path by path), and the run multiplies on
// from there. The sums take the paths in path order: hit + (G >= target ?
// P : +0.0), and h + 0.0 is h, as h starts at +0 and never becomes -0.
// When every entry of prob is >= 0, the enumerated kernels take a run's
// addends of each sum as one block (sums.h: the same bits as adding them
// one at a time); a sum whose block does not pass takes them in chunks,
// one at a time only in the chunk where it does not pass. With 8 rows or
// more the walk gives a run's path probabilities by turns of the lowest
// digit, and the AVX2 kernel forms them from those (the product the walk
// would form) as it takes the paths.
#include "walk.h"
#include "walk_threads.h"
#include "avx2.h"
#include "prob_profit_kernels.h"
#include "sums.h"

namespace {

// The low table of prob_profit: an entry is the product of the low steps'
// HPRs, at the default depth.
struct ProfitTable : WalkTablePolicy {
  static int entry_size(int) { return 1; }
};

struct ProfitEval : WalkEvalDefaults {
  using TablePolicy = ProfitTable;
  static constexpr bool uses_path_prob = true;
  static constexpr int turn_rows = KOLV_PROFIT_TURN_ROWS;
  double target;  // adjust[2] + 1
  double hit, total;
  // Whether every entry of prob is >= 0 (no NaN), which the blocks need:
  // every path probability is then >= 0, -0.0, +Inf or NaN.
  bool probs_ok = false;
  // Whether the shared runs take the AVX2 kernel: -1 until the shared runs
  // of a call have reached 256 paths, when the run that reaches them asks;
  // from then on every shared run of 8 paths or more takes it.
  int wide = -1;
  long long shared_paths = 0;

  // The path probabilities of a run: P, or those of its turns formed in
  // the run's scratch.
  static const double* probs(const WalkRun& r) {
    if (!r.turn) return r.P;
    walk_turn_prob(r, r.scratch);
    return r.scratch;
  }

  // A low-table entry: the product of the step HPRs of the low steps.
  int entry_size(int) const { return 1; }
  void low_init(double* e) const { e[0] = 1.0; }
  void low_step(double* child, const double* parent, int, int,
                double S) const {
    child[0] = parent[0] * S;
  }

  // Enumerated runs with NH step HPRs per path, shared by the run (the
  // fixed table) or each path's own: two paths at a time up to the sums,
  // which take the two in order.
  template <int NHC, bool SHARED_S>
  void run_pairs(const WalkRun& r, const double* Pr) {
    const int NH = NHC == KOLV_ANY ? r.H - r.k : NHC;
    const std::ptrdiff_t s_stride = r.s_stride();
    kolv_v2d S2[kolv_room(NHC, KOLV_PROFIT_STEPS)];
    if (SHARED_S)
      for (int m = 0; m < NH; m++) S2[m] = kolv_v2d{r.S[m], r.S[m]};
    const kolv_v2d tg = {target, target};
    double h = hit, t = total;
    int i = 0;
    for (; i + 2 <= r.count; i += 2) {
      const double* Sa = r.S + i * s_stride;
      const double* Sb = Sa + s_stride;
      kolv_v2d G, P;
      __builtin_memcpy(&G, r.low + i, sizeof G);
      __builtin_memcpy(&P, Pr + i, sizeof P);
#pragma GCC unroll 16
      for (int m = 0; m < NH; m++)
        G = G * (SHARED_S ? S2[m] : kolv_v2d{Sa[m], Sb[m]});
      const kolv_v2d sel = kolv_and(kolv_le(tg, G), P);
      h += sel[0];
      h += sel[1];
      t += P[0];
      t += P[1];
    }
    for (; i < r.count; i++) {
      const double* S = r.S + i * s_stride;
      double G = r.low[i];
      for (int m = 0; m < NH; m++) G = G * S[m];
      h += (G >= target) ? Pr[i] : 0.0;
      t += Pr[i];
    }
    hit = h;
    total = t;
  }

  // The addends of a run's sums, two paths at a time in each of two pairs
  // of lanes (an odd last path paired with +0.0): the q and |r| of
  // total's addends on grid gt and of hit's on grid gh (sums.h), in
  // out[0..3] as Q and m of total, then of hit. With SAME (the two grids
  // are one) hit's q are total's where the path reaches the target, +0
  // elsewhere, and its ties among total's.
  template <int NHC, bool SHARED_S, bool SAME>
  void run_blocks(const WalkRun& r, const double* Pr, const SumGrid& gt,
                  const SumGrid& gh, double* out) const {
    const int NH = NHC == KOLV_ANY ? r.H - r.k : NHC;
    const std::ptrdiff_t s_stride = r.s_stride();
    kolv_v2d S2[kolv_room(NHC, KOLV_PROFIT_STEPS)];
    if (SHARED_S)
      for (int m = 0; m < NH; m++) S2[m] = kolv_v2d{r.S[m], r.S[m]};
    const kolv_v2d tg = {target, target}, zero = {0.0, 0.0};
    const kolv_v2d Et = {gt.E, gt.E}, Eh = {gh.E, gh.E};
    kolv_v2d Qt[2] = {zero, zero}, mt[2] = {zero, zero};
    kolv_v2d Qh[2] = {zero, zero}, mh[2] = {zero, zero};
    const auto pair = [&](int w, kolv_v2d G, kolv_v2d P, const double* Sa,
                          const double* Sb) __attribute__((always_inline)) {
#pragma GCC unroll 16
      for (int m = 0; m < NH; m++)
        G = G * (SHARED_S ? S2[m] : kolv_v2d{Sa[m], Sb[m]});
      const kolv_v2d reach = kolv_le(tg, G);
      const kolv_v2d qt = (P + Et) - Et;
      Qt[w] += qt;
      mt[w] = kolv_max(mt[w], kolv_abs(P - qt));
      if (SAME) {
        Qh[w] += kolv_and(reach, qt);
      } else {
        const kolv_v2d x = kolv_and(reach, P);
        const kolv_v2d qh = (x + Eh) - Eh;
        Qh[w] += qh;
        mh[w] = kolv_max(mh[w], kolv_abs(x - qh));
      }
    };
    const auto load = [](const double* p) {
      kolv_v2d x;
      __builtin_memcpy(&x, p, sizeof x);
      return x;
    };
    int i = 0;
    for (; i + 4 <= r.count; i += 4) {
      const double* Sa = r.S + i * s_stride;
      pair(0, load(r.low + i), load(Pr + i), Sa, Sa + s_stride);
      pair(1, load(r.low + i + 2), load(Pr + i + 2), Sa + 2 * s_stride,
           Sa + 3 * s_stride);
    }
    for (; i < r.count; i += 2) {
      const double* Sa = r.S + i * s_stride;
      if (i + 2 <= r.count)
        pair(0, load(r.low + i), load(Pr + i), Sa, Sa + s_stride);
      else
        pair(0, kolv_v2d{r.low[i], 0.0}, kolv_v2d{Pr[i], 0.0}, Sa, Sa);
    }
    const kolv_v2d Q0 = Qt[0] + Qt[1], Q1 = Qh[0] + Qh[1];
    const kolv_v2d m0 = kolv_max(mt[0], mt[1]), m1 = kolv_max(mh[0], mh[1]);
    out[0] = Q0[0] + Q0[1];
    out[1] = std::max(m0[0], m0[1]);
    out[2] = Q1[0] + Q1[1];
    out[3] = SAME ? out[1] : std::max(m1[0], m1[1]);
  }

  // An enumerated run with its sums as blocks; false (nothing done) when
  // neither sum has a grid (the first runs).
  template <int NHC, bool SHARED_S>
  bool try_blocks(const WalkRun& r) {
    const int NH = NHC == KOLV_ANY ? r.H - r.k : NHC;
    SumGrid gt, gh;
    const bool has_t = sum_grid(total, &gt), has_h = sum_grid(hit, &gh);
    if (!has_t && !has_h) return false;
    if (!has_t) gt = gh;
    if (!has_h) gh = gt;
    double out[4];
    // (The first few paths of a call keep the portable kernel: asking which
    // kernel runs costs about what a few hundred paths do.) With rows
    // enough to fill the AVX2 kernel's vectors turn by turn, it forms the
    // path probabilities itself.
    if (SHARED_S && wide < 0 && (shared_paths += r.count) >= 256)
      wide = kolv_avx2_enabled();
    const bool avx2 = SHARED_S && wide > 0 && r.count >= 8;
    const bool turns = avx2 && r.turn;
    const double* Pr = turns ? nullptr : probs(r);
    ProfitBlocks b;
    if (avx2) {
      b.nh = NH;
      b.count = r.count;
      b.low = r.low;
      b.P = Pr;
      b.turn = turns ? r.turn : nullptr;
      b.d0 = r.d0;
      b.B = r.B;
      b.prob = r.prob;
      b.S = r.S;
      b.target = target;
      b.Et = gt.E;
      b.Eh = gh.E;
      b.same = gt.E == gh.E;
      prob_profit_blocks_avx2(&b);
      for (int q = 0; q < 4; q++) out[q] = b.out[q];
    } else if (gt.E == gh.E) {
      run_blocks<NHC, SHARED_S, true>(r, Pr, gt, gh, out);
    } else {
      run_blocks<NHC, SHARED_S, false>(r, Pr, gt, gh, out);
    }
    const bool fits_t = has_t && sum_block_fits(gt, out[0], out[1]);
    const bool fits_h = has_h && sum_block_fits(gh, out[2], out[3]);
    if (fits_t) total = total + out[0];
    if (fits_h) hit = hit + out[2];
    if (fits_t && fits_h) return true;
    // A sum whose block did not pass takes its addends in chunks.
    const std::ptrdiff_t s_stride = r.s_stride();
    const kolv_v2d tg = {target, target};
    // x[q] = the path's probability P[q] where path i + q reaches the
    // target, +0.0 elsewhere, for q < c (P may be x): two paths at a time,
    // an odd last one beside +0.0.
    const auto hits = [&](long long i, int c, const double* P, double* x) {
      for (int q = 0; q < c; q += 2) {
        const bool two = q + 1 < c;
        const double* Sa = r.S + (i + q) * s_stride;
        const double* Sb = two ? Sa + s_stride : Sa;
        kolv_v2d G = {r.low[i + q], two ? r.low[i + q + 1] : 0.0};
        const kolv_v2d p = {P[q], two ? P[q + 1] : 0.0};
#pragma GCC unroll 16
        for (int m = 0; m < NH; m++) G = G * kolv_v2d{Sa[m], Sb[m]};
        const kolv_v2d h = kolv_and(kolv_le(tg, G), p);
        x[q] = h[0];
        if (two) x[q + 1] = h[1];
      }
    };
    if (turns) {
      // The chunks' blocks from the kernel, on the one grid of the sum
      // (hit's m is then total's, over a superset of its addends), and
      // the addends of a chunk that does not pass from its turns.
      const auto sub = [&](long long i, int c) {
        WalkRun s = r;
        const long long p = r.d0 + i;
        s.count = c;
        s.turn = r.turn + p / r.B;
        s.d0 = (int)(p % r.B);
        return s;
      };
      const auto block = [&](bool of_hit) {
        return [&, of_hit](long long i, int c, const SumGrid& g, double* Q,
                           double* m) {
          const WalkRun s = sub(i, c);
          ProfitBlocks k = b;
          k.count = c;
          k.low = r.low + i;
          k.turn = s.turn;
          k.d0 = s.d0;
          k.Et = k.Eh = g.E;
          k.same = true;
          prob_profit_blocks_avx2(&k);
          *Q = k.out[of_hit ? 2 : 0];
          *m = k.out[1];
        };
      };
      if (!fits_t)
        total = sum_in_chunks(total, r.count,
                              [&](long long i, int c, double* x) {
                                walk_turn_prob(sub(i, c), x);
                                return (const double*)x;
                              },
                              block(false));
      if (!fits_h)
        hit = sum_in_chunks(hit, r.count,
                            [&](long long i, int c, double* x) {
                              walk_turn_prob(sub(i, c), x);
                              hits(i, c, x, x);
                              return (const double*)x;
                            },
                            block(true));
      return true;
    }
    if (!fits_t)
      total = sum_in_chunks(total, r.count,
                            [Pr](long long i, int, double*) { return Pr + i; });
    if (!fits_h)
      hit = sum_in_chunks(hit, r.count, [&](long long i, int c, double* x) {
        hits(i, c, Pr + i, x);
        return (const double*)x;
      });
    return true;
  }

  // Any run, one path at a time.
  void run_paths(const WalkRun& r) {
    const double* Pr = probs(r);
    const int nh = r.H - r.k;
    const std::ptrdiff_t low_stride = r.low_stride(), s_stride = r.s_stride();
    double h = hit, t = total;
    for (int i = 0; i < r.count; i++) {
      const double* S = r.S + i * s_stride;
      double G = r.low[i * low_stride];
      for (int m = 0; m < nh; m++) G = G * S[m];
      h += (G >= target) ? Pr[i] : 0.0;
      t += Pr[i];
    }
    hit = h;
    total = t;
  }

  void run(const WalkRun& r) {
    // Enumerated runs with up to 16 steps past the table take pairs. The
    // steps past the table with kernels of their own are those of the
    // per-path source's runs (with the fixed table and AVX2 the block
    // kernel has its own shapes); the others take the kernels with the
    // count read at run time.
    const int nh = r.H - r.k;
    if (r.kind == RunKind::Sampled || nh < 0 || nh > KOLV_PROFIT_STEPS) {
      run_paths(r);
      return;
    }
    const auto pairs = [&](auto NH) {
      constexpr int n = decltype(NH)::value;
      if (r.kind == RunKind::Shared) {
        if (!probs_ok || !try_blocks<n, true>(r))
          run_pairs<n, true>(r, probs(r));
      } else {
        if (!probs_ok || !try_blocks<n, false>(r))
          run_pairs<n, false>(r, probs(r));
      }
    };
    if (!kolv_dispatch_among<0, 1, 2, 3, 4>(nh, pairs))
      pairs(std::integral_constant<int, KOLV_ANY>());
  }

  // One path of the walk's long horizons, its step HPRs from s.next(row)
  // in step order: the operations of run for one path with no low steps.
  template <class Steps>
  void path(const int* d, int H, const double* prob, Steps& s) {
    const double P = path_prob(prob, d, H);
    double G = 1.0;
    for (int m = 0; m < H; m++) G = G * s.next(d[m]);
    hit += (G >= target) ? P : 0.0;
    total += P;
  }
};

}  // namespace

SEXP prob_profit(SEXP beg, SEXP end, SEXP object, SEXP horizon, SEXP sample) {
  int nprot = 0;
  SEXP prob = kolv_as_double(kolv_element(object, KOLV_PROB), &nprot);
  SEXP adjust = kolv_as_double(kolv_element(object, KOLV_ADJUST), &nprot);
  const double b = Rf_asReal(beg), e = Rf_asReal(end), s = Rf_asReal(sample);
  const int H = Rf_asInteger(horizon);

  SEXP result = PROTECT(Rf_allocVector(REALSXP, 2));
  nprot++;
  WalkSpec ws;
  walk_prepare(object, prob, adjust, H, b, e, s, &ws, &nprot);
  if (Rf_xlength(adjust) < 3)
    Rf_error("adjust has %lld entries, but the target is its third",
             (long long)Rf_xlength(adjust));

  ProfitEval ev;
  ev.target = REAL(adjust)[2] + 1;
  ev.hit = 0.0;
  ev.total = 0.0;
  ev.probs_ok = true;
  for (int j = 0; j < ws.B; j++)
    if (!(ws.prob[j] >= 0)) ev.probs_ok = false;
  walk_paths(ws, ev, &nprot);

  REAL(result)[0] = ev.hit;
  REAL(result)[1] = ev.total;
  UNPROTECT(nprot);
  return result;
}

// kolv_profit_chunks: prob_profit(begs[c], ends[c], object, horizons[c], 0)
// for every chunk c, as a list of their results, the chunks on up to
// `threads` threads.
SEXP kolv_profit_chunks(SEXP horizons, SEXP begs, SEXP ends, SEXP object,
                        SEXP threads) {
  int nprot = 0;
  SEXP prob = kolv_as_double(kolv_element(object, KOLV_PROB), &nprot);
  SEXP adjust = kolv_as_double(kolv_element(object, KOLV_ADJUST), &nprot);
  SEXP hv = PROTECT(Rf_coerceVector(horizons, INTSXP));
  nprot++;
  SEXP bv = kolv_as_double(begs, &nprot);
  SEXP ev_ = kolv_as_double(ends, &nprot);
  if (Rf_xlength(bv) != Rf_xlength(ev_) || Rf_xlength(bv) != Rf_xlength(hv) ||
      Rf_xlength(bv) > INT_MAX)
    Rf_error("horizons, begs and ends must have one entry for each chunk");
  const int n = (int)Rf_xlength(bv);
  const int* hs = INTEGER(hv);
  int Hmax = 0;
  for (int c = 0; c < n; c++) {
    if (hs[c] == NA_INTEGER || hs[c] < 0)
      Rf_error("horizons must be whole numbers of at least 0");
    Hmax = std::max(Hmax, hs[c]);
  }
  const KolvThreads t = kolv_read_threads(threads);
  if (Rf_xlength(adjust) < 3)
    Rf_error("adjust has %lld entries, but the target is its third",
             (long long)Rf_xlength(adjust));

  SEXP result = PROTECT(Rf_allocVector(VECSXP, n));
  nprot++;
  double** out = (double**)R_alloc(n > 0 ? n : 1, sizeof(double*));
  for (int c = 0; c < n; c++) {
    SEXP one = Rf_allocVector(REALSXP, 2);
    SET_VECTOR_ELT(result, c, one);
    out[c] = REAL(one);
  }
  WalkSpec ws;
  walk_prepare(object, prob, adjust, Hmax, 1, 0, 0, &ws, &nprot);
  const double target = REAL(adjust)[2] + 1;
  const auto setup = [&](int, ProfitEval& ev) {
    ev.target = target;
    ev.hit = 0.0;
    ev.total = 0.0;
    ev.probs_ok = true;
    for (int j = 0; j < ws.B; j++)
      if (!(ws.prob[j] >= 0)) ev.probs_ok = false;
  };
  const auto finish = [&](int c, ProfitEval& ev) {
    out[c][0] = ev.hit;
    out[c][1] = ev.total;
  };
  // About a millisecond: a million paths of the fixed table, a hundred
  // thousand with the multiplier.
  walk_chunks<ProfitEval>(ws, n, REAL(bv), REAL(ev_), hs, t, ws.fixed ? 1e6 : 1e5,
                          setup, finish, &nprot);
  UNPROTECT(nprot);
  return result;
}
