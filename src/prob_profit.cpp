// prob_profit: over a range of paths, the probability mass of those whose
// final equity reaches the profit target, beside the mass of all of them.
//
// The walk (walk.h) hands the evaluator runs of paths. Each path's final
// equity is G = 1.0 * S[0] * ... * S[H-1] in step order: the low table
// holds the product over the run's first k steps (the same operations on
// the same operands as forming it path by path), and the run multiplies on
// from there. The sums take the paths in path order: hit + (G >= target ?
// P : +0.0), and h + 0.0 is h, as h starts at +0 and never becomes -0.
#include "walk.h"

namespace {

struct ProfitEval : WalkEvalDefaults {
  static constexpr bool uses_path_prob = true;
  double target;  // adjust[2] + 1
  double hit, total;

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
  template <int NH, bool SHARED_S>
  void run_pairs(const WalkRun& r) {
    const std::ptrdiff_t s_stride = r.s_stride();
    kolv_v2d S2[NH > 0 ? NH : 1];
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
      __builtin_memcpy(&P, r.P + i, sizeof P);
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
      h += (G >= target) ? r.P[i] : 0.0;
      t += r.P[i];
    }
    hit = h;
    total = t;
  }

  // Any run, one path at a time.
  void run_paths(const WalkRun& r) {
    const int nh = r.H - r.k;
    const std::ptrdiff_t low_stride = r.low_stride(), s_stride = r.s_stride();
    double h = hit, t = total;
    for (int i = 0; i < r.count; i++) {
      const double* S = r.S + i * s_stride;
      double G = r.low[i * low_stride];
      for (int m = 0; m < nh; m++) G = G * S[m];
      h += (G >= target) ? r.P[i] : 0.0;
      t += r.P[i];
    }
    hit = h;
    total = t;
  }

  void run(const WalkRun& r) {
    // Enumerated runs with up to 16 steps past the table take pairs.
    const auto pairs = [&](auto NH) {
      constexpr int nh = decltype(NH)::value;
      if (r.kind == RunKind::Shared)
        run_pairs<nh, true>(r);
      else
        run_pairs<nh, false>(r);
    };
    if (r.kind != RunKind::Sampled && kolv_dispatch<0, 16>(r.H - r.k, pairs))
      return;
    run_paths(r);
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
  walk_paths(ws, ev, &nprot);

  REAL(result)[0] = ev.hit;
  REAL(result)[1] = ev.total;
  UNPROTECT(nprot);
  return result;
}
