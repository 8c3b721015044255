// kolv_concave_solve: the iterations of optimal_f()'s concave solver in
// compiled code, for an internal caller only. It maximises
//   G(f) = sum_i p_i log(1 + z_i . f)
// over lower <= f <= upper, a . f <= 1 when `a` is not NULL, and
// 1 + g_k . f >= floor for every guard row g_k, from a start where every
// HPR is positive and the limits hold.
//
// Each iteration (a projected Newton step) maximises the quadratic model
// of G at f (gradient g, negated Hessian Q = Z' diag(p / h^2) Z with a tiny
// ridge) over the limits by a primal active-set method, then takes a
// backtracking step along that direction that keeps every HPR positive and
// G rising. The active-set method works on the components that are not
// held at a bound: it keeps the Cholesky factor of their block of Q and
// updates it by one row and column when a component is freed or held (one
// pass over the table for the new column, a triangular solve or a sweep of
// plane rotations), so that no change of the working set refactors it.
// The few general limits in the working set (margin, guard rows) enter
// through their small Schur complement. A component is freed at the start
// of an iteration when its gradient points into the box, so that one
// iteration can free or hold many.
//
// It stops when the model's own optimum is within reltol of each
// component's scale (sum_i p_i |z_ij| / h_i) of f (the optimality
// conditions at f, with the working set's multipliers), when G no longer
// rises in floating point, or after maxit iterations. The caller checks the
// optimality conditions again at the result.
//
// Returns list(f, log_growth, iterations, code, reason): code 0 when it
// stopped before the iteration limit; reason 1 the model's optimum is f,
// 2 no further ascent, 3 no ascent direction, 0 the limit. These numbers
// steer the search only: the growth reported for its result comes from
// ghpr.
#include "concave_factor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace kolv_concave;

namespace {

// G at f, and h; -Inf when an HPR is not positive.
double growth(const Problem& P, const double* f, double* h) {
  const R_xlen_t N = P.N, n = P.n;
  for (R_xlen_t i = 0; i < N; i++) h[i] = 1.0;
  for (R_xlen_t j = 0; j < n; j++) {
    const double fj = f[j];
    if (fj == 0) continue;
    const double* col = P.z + j * N;
    for (R_xlen_t i = 0; i < N; i++) h[i] += col[i] * fj;
  }
  double G = 0.0;
  for (R_xlen_t i = 0; i < N; i++) {
    if (!(h[i] > 0)) return -INFINITY;
    G += P.p[i] * std::log(h[i]);
  }
  return G;
}

// Gradient, scale and Hessian weights at the HPRs h (all positive).
void derivatives(const Problem& P, const double* h, Work& W) {
  const R_xlen_t N = P.N, n = P.n;
  for (R_xlen_t i = 0; i < N; i++) {
    W.w[i] = P.p[i] / h[i];
    W.w2[i] = W.w[i] / h[i];
  }
  double qmax = 0.0;
  for (R_xlen_t j = 0; j < n; j++) {
    const double* col = P.z + j * N;
    double s = 0.0, t = 0.0, q = 0.0;
    for (R_xlen_t i = 0; i < N; i++) {
      s += col[i] * W.w[i];
      t += std::fabs(col[i]) * W.w[i];
      q += col[i] * col[i] * W.w2[i];
    }
    W.g[j] = s;
    W.scale[j] = t;
    qmax = std::max(qmax, q);
  }
  W.ridge = 1e-12 * std::max(qmax, 2.2250738585072014e-308);
}

struct Outcome {
  double G;
  int iterations, code, reason;
};

// One iteration from f (with its HPRs in W.hc and G): the model step, the
// line search and the stopping tests. Returns 0 to go on, else the reason
// to stop (1, 2, 3); f and G are updated in place.
int iterate(const Problem& P, Work& W, double* f, double* G, double reltol) {
  const R_xlen_t N = P.N, n = P.n;
  if (!W.fresh) derivatives(P, W.hc, W);
  W.fresh = false;
  // Room to the limits, and the components held at the start.
  W.nF = 0;
  for (R_xlen_t j = 0; j < n; j++) {
    W.bup[j] = std::max(P.up[j] - f[j], 0.0);
    W.blo[j] = std::max(f[j] - P.lo[j], 0.0);
    // Held: a component on its bound that the last model step held there,
    // or whose gradient points out of the box.
    const int was = W.state[j];
    if (P.lo[j] == P.up[j]) W.state[j] = 2;
    else if (W.bup[j] == 0 && (was == 1 || W.g[j] >= 0)) W.state[j] = 1;
    else if (W.blo[j] == 0 && (was == -1 || W.g[j] <= 0)) W.state[j] = -1;
    else W.state[j] = 0;
    if (W.state[j] == 0) W.F[W.nF++] = j;
  }
  // A table of few rows has a Hessian of low rank, and most components end
  // on a bound: of those freed from a bound here, only the ones with the
  // largest gradients (enough to fill twice the rank) start free; the
  // model's multipliers free the others when they should be.
  const R_xlen_t keep = 2 * N + 16;
  if (W.nF > keep) {
    R_xlen_t interior = 0, released = 0;
    for (R_xlen_t q = 0; q < W.nF; q++) {
      const R_xlen_t j = W.F[q];
      if (W.bup[j] > 0 && W.blo[j] > 0) interior++;
      else W.s[released++] = std::fabs(W.g[j]);
    }
    const R_xlen_t room = std::max<R_xlen_t>(keep - interior, 0);
    if (released > room) {
      double cut = INFINITY;
      if (room > 0) {
        std::nth_element(W.s, W.s + (released - room), W.s + released);
        cut = W.s[released - room];
      }
      R_xlen_t m = 0, taken = 0;
      for (R_xlen_t q = 0; q < W.nF; q++) {
        const R_xlen_t j = W.F[q];
        bool free_it = W.bup[j] > 0 && W.blo[j] > 0;
        if (!free_it && taken < room && std::fabs(W.g[j]) >= cut) {
          free_it = true;
          taken++;
        }
        if (free_it) W.F[m++] = j;
        else W.state[j] = W.bup[j] == 0 ? 1 : -1;
      }
      W.nF = m;
    }
  }
  if (P.a) {
    double af = 0.0;
    for (R_xlen_t j = 0; j < n; j++) af += P.a[j] * f[j];
    W.gb[0] = std::max(1 - af, 0.0);
  }
  for (R_xlen_t k = 0; k < P.M; k++) {
    double hk = 1.0;
    for (R_xlen_t j = 0; j < n; j++) hk += P.gz[k + j * P.M] * f[j];
    W.gb[1 + k] = std::max(hk - P.floor, 0.0);
  }
  hessian_block(P, W);
  const R_xlen_t m0 = W.nF;
  W.nF = 0;
  for (R_xlen_t q = 0; q < m0; q++) chol_append(W, n, W.F[q]);
  if (!model_step(P, W)) return 3;
  // Optimality at f: the model's optimum d has Q d within reltol of each
  // component's scale (then g minus the working set's pull is that small).
  hessian_times(P, W, W.d, W.u);
  // (And d is negligible, so that the working set's limits are tight at f
  // itself: where Q is singular a small Q d does not make d small.)
  bool optimal = true;
  double smax = 0.0;
  for (R_xlen_t j = 0; j < n; j++) smax = std::max(smax, W.scale[j]);
  for (R_xlen_t j = 0; j < n; j++)
    optimal = optimal && std::fabs(W.u[j]) <= reltol * std::max(W.scale[j], 1e-6 * smax) &&
              std::fabs(W.d[j]) <= 1e-12 * std::max(1.0, std::fabs(f[j]));
  double slope = 0.0;
  for (R_xlen_t j = 0; j < n; j++) slope += W.g[j] * W.d[j];
  if (!(slope > 0)) return optimal ? 1 : 3;
  // Z d for the first trial: the whole step, or most of the way to where
  // an HPR would reach 0 when that comes first.
  for (R_xlen_t i = 0; i < N; i++) W.zd[i] = 0.0;
  for (R_xlen_t j = 0; j < n; j++) {
    const double dj = W.d[j];
    if (dj == 0) continue;
    const double* col = P.z + j * N;
    for (R_xlen_t i = 0; i < N; i++) W.zd[i] += col[i] * dj;
  }
  double t = 1.0;
  for (R_xlen_t i = 0; i < N; i++)
    if (W.zd[i] < 0 && W.hc[i] + t * W.zd[i] <= 0) t = 0.9 * (W.hc[i] / -W.zd[i]);
  bool last = slope <= 8 * kEps * std::max(std::fabs(*G), 1e-300);
  double Gn = -INFINITY;
  bool moved = false;
  for (int k = 0; k < 60; k++) {
    for (R_xlen_t j = 0; j < n; j++) {
      // A fraction within rounding of a bound is on it.
      double v = std::min(std::max(f[j] + t * W.d[j], P.lo[j]), P.up[j]);
      if (v - P.lo[j] <= 1e-14 * std::max(1.0, std::fabs(P.lo[j]))) v = P.lo[j];
      if (P.up[j] - v <= 1e-14 * std::max(1.0, std::fabs(P.up[j]))) v = P.up[j];
      W.fn[j] = v;
    }
    Gn = growth(P, W.fn, W.h);
    bool guarded = Gn > -INFINITY;
    for (R_xlen_t q = 0; guarded && q < P.M; q++) {
      double hk = 1.0;
      for (R_xlen_t j = 0; j < n; j++) hk += P.gz[q + j * P.M] * W.fn[j];
      guarded = hk > 0;
    }
    if (guarded) {
      // When the model's gain is below what G resolves, the step is taken
      // if G does not fall by more than rounding: the gradient there says
      // whether it was optimal.
      if (Gn >= *G + 1e-4 * t * slope || (t < 1 && Gn > *G) ||
          (last && Gn >= *G - 4 * kEps * std::fabs(*G))) {
        moved = true;
        break;
      }
      if (last) break;
    }
    t = t / 2;
  }
  if (moved) {
    bool tiny = true;
    for (R_xlen_t j = 0; j < n; j++)
      tiny = tiny && std::fabs(W.fn[j] - f[j]) <= 4 * kEps * std::max(1.0, std::fabs(f[j]));
    last = last || tiny;
    for (R_xlen_t j = 0; j < n; j++) f[j] = W.fn[j];
    std::memcpy(W.hc, W.h, N * sizeof(double));
    *G = Gn;
    // The optimality conditions with no general limit pulling: every
    // gradient within tolerance or pointing out of the box at its bound.
    derivatives(P, W.hc, W);
    W.fresh = true;
    bool inside = true;
    double smax = 0.0;
    for (R_xlen_t j = 0; j < n; j++) smax = std::max(smax, W.scale[j]);
    for (R_xlen_t j = 0; inside && j < n; j++) {
      const double tol = reltol * std::max(W.scale[j], 1e-6 * smax);
      if (P.lo[j] == P.up[j]) continue;
      if (f[j] >= P.up[j]) inside = W.g[j] >= -tol;
      else if (f[j] <= P.lo[j]) inside = W.g[j] <= tol;
      else inside = std::fabs(W.g[j]) <= tol;
    }
    if (inside) return 1;
  }
  if (optimal) return 1;
  if (last || !moved) return 2;
  return 0;
}


}  // namespace

// The solve itself on plain arrays (no R API): f holds the start and
// receives the result; x, ints and idx are scratch of the sizes that
// concave_scratch() gives; between(), when not NULL, runs after each
// iteration that does not stop the search. A kkt_tol below 0 skips the
// closing test of the optimality conditions (kkt -1 then), for callers
// that use only the fractions and the code.
size_t concave_scratch(R_xlen_t N, R_xlen_t n, R_xlen_t M) {
  const R_xlen_t ng = 1 + M, kmax = std::min(n, ng);
  return (size_t)(5 * N + 9 * n + 2 * n * n + n * kmax + 2 * ng + 2 * kmax * kmax + 2 * kmax);
}

ConcaveResult concave_solve_run(const double* z, const double* p, R_xlen_t N, R_xlen_t n,
                                const double* gz, R_xlen_t M, const double* lo,
                                const double* up, const double* a, double floor, int maxit,
                                double reltol, double kkt_tol, double* fv, double* x,
                                int* ints, R_xlen_t* idx, void (*between)()) {
  Problem P;
  P.N = N;
  P.n = n;
  P.M = M;
  P.z = z;
  P.p = p;
  P.gz = gz;
  P.lo = lo;
  P.up = up;
  P.a = a;
  P.floor = floor;
  const R_xlen_t ng = general_count(P);
  Work W;
  W.kmax = std::min(n, ng);
  W.h = x; x += N;
  W.w = x; x += N;
  W.w2 = x; x += N;
  W.zd = x; x += N;
  W.hc = x; x += N;
  W.g = x; x += n;
  W.scale = x; x += n;
  W.fn = x; x += n;
  W.d = x; x += n;
  W.r = x; x += n;
  W.s = x; x += n;
  W.u = x; x += n;
  W.bup = x; x += n;
  W.blo = x; x += n;
  W.Qm = x; x += n * n;
  W.L = x; x += n * n;
  W.V = x; x += n * W.kmax;
  W.gb = x; x += ng;
  W.cd = x; x += ng;
  W.S = x; x += 2 * W.kmax * W.kmax;
  W.rhs = x; x += W.kmax;
  W.mu = x;
  W.state = ints;
  W.F = idx;
  W.E = idx + n;
  for (R_xlen_t j = 0; j < n; j++) W.state[j] = 0;
  W.fresh = false;
  Outcome o = {growth(P, fv, W.hc), 0, 1, 0};
  if (o.G > -INFINITY) {
    while (o.iterations < maxit) {
      o.iterations++;
      const int reason = iterate(P, W, fv, &o.G, reltol);
      if (reason != 0) {
        o.code = 0;
        o.reason = reason;
        break;
      }
      if (between) between();
    }
  } else {
    o.code = 0;
    o.reason = 3;
  }
  R_xlen_t which = -1;
  const int kkt = kkt_tol < 0 ? -1 : kkt_check(P, fv, kkt_tol, W, &which);
  ConcaveResult r = {o.G, o.iterations, o.code, o.reason, kkt, which};
  return r;
}

namespace {
void check_interrupt() { R_CheckUserInterrupt(); }
}  // namespace

SEXP kolv_concave_solve(SEXP z, SEXP p, SEXP guard, SEXP lower, SEXP upper,
                        SEXP a, SEXP start, SEXP control) {
  if (!Rf_isReal(z) || !Rf_isMatrix(z) || !Rf_isReal(p) || !Rf_isReal(guard) ||
      !Rf_isMatrix(guard) || !Rf_isReal(lower) || !Rf_isReal(upper) ||
      !Rf_isReal(start) || !Rf_isReal(control) || Rf_xlength(control) < 2 ||
      !(Rf_isNull(a) || Rf_isReal(a)))
    Rf_error("kolv_concave_solve needs double matrices and vectors");
  const R_xlen_t N = Rf_nrows(z), n = Rf_ncols(z), M = Rf_nrows(guard);
  if (Rf_xlength(p) != N || Rf_ncols(guard) != n || Rf_xlength(lower) != n ||
      Rf_xlength(upper) != n || Rf_xlength(start) != n ||
      (!Rf_isNull(a) && Rf_xlength(a) != n) || n < 1 || n > 10000)
    Rf_error("kolv_concave_solve: the sizes do not agree");
  const double maxit_d = REAL(control)[0];
  const int maxit = maxit_d >= 1 && maxit_d <= 1e8 ? (int)maxit_d : 100;
  const double reltol = REAL(control)[1];
  const double guard_floor = Rf_xlength(control) >= 3 ? REAL(control)[2] : 0.0;
  const double kkt_tol = Rf_xlength(control) >= 4 ? REAL(control)[3] : 1e-8;
  double* x = (double*)R_alloc(concave_scratch(N, n, M), sizeof(double));
  int* ints = (int*)R_alloc(n, sizeof(int));
  R_xlen_t* idx = (R_xlen_t*)R_alloc(2 * n, sizeof(R_xlen_t));
  int nprot = 0;
  SEXP f = PROTECT(Rf_allocVector(REALSXP, n));
  nprot++;
  double* fv = REAL(f);
  std::memcpy(fv, REAL(start), n * sizeof(double));
  const ConcaveResult o =
      concave_solve_run(REAL(z), REAL(p), N, n, REAL(guard), M, REAL(lower), REAL(upper),
                        Rf_isNull(a) ? NULL : REAL(a), guard_floor, maxit, reltol, kkt_tol, fv, x,
                        ints, idx, check_interrupt);
  static const char* names[] = {"f", "log_growth", "iterations", "code", "reason",
                                "kkt", "kkt_component", ""};
  SEXP res = PROTECT(Rf_mkNamed(VECSXP, names));
  nprot++;
  SET_VECTOR_ELT(res, 0, f);
  SET_VECTOR_ELT(res, 1, Rf_ScalarReal(o.G));
  SET_VECTOR_ELT(res, 2, Rf_ScalarInteger(o.iterations));
  SET_VECTOR_ELT(res, 3, Rf_ScalarInteger(o.code));
  SET_VECTOR_ELT(res, 4, Rf_ScalarInteger(o.reason));
  SET_VECTOR_ELT(res, 5, Rf_ScalarInteger(o.kkt));
  SET_VECTOR_ELT(res, 6, Rf_ScalarInteger((int)(o.which + 1)));
  UNPROTECT(nprot);
  return res;
}
