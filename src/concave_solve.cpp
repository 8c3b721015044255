// kolv_concave_solve: the iterations of optimal_f()'s concave solver in
// compiled code, for an internal caller only. It maximises
//   G(f) = sum_i p_i log(1 + z_i . f)
// over lower <= f <= upper and, when `a` is not NULL, a . f <= 1, from a
// start where every HPR is positive (and 1 + g_k . f > 0 for every guard
// row g_k). Each iteration maximises the quadratic model of G (gradient g,
// negated Hessian Q, with a tiny ridge) over the linear constraints by a
// primal active-set method, then takes a backtracking step that keeps every
// HPR positive and G rising. It stops when the projected gradient is at
// most reltol of each component's scale (sum_i p_i |z_ij| / h_i), when G
// no longer rises in floating point, or after maxit iterations.
//
// Returns list(f, log_growth, iterations, code, reason): code 0 when it
// converged, 1 at the iteration limit; reason 1 projected gradient, 2 no
// further ascent, 3 no ascent direction, 0 the limit. These numbers steer
// the search only: the growth reported for its result comes from ghpr.
#include "kolv.h"

#include <cmath>
#include <cstring>

extern "C" SEXP kolv_concave_solve(SEXP z, SEXP p, SEXP guard, SEXP lower,
                                   SEXP upper, SEXP a, SEXP start, SEXP control);

namespace {

struct Problem {
  const double* z;
  const double* p;
  const double* gz;
  const double* lo;
  const double* up;
  const double* a;  // NULL without the margin limit
  R_xlen_t N, n, M;  // rows, components, guard rows
  double floor;      // the guard rows' HPRs stay at or above it
};

// G, g, scale and Q at f (Q and scale only when hessian); G = -Inf when
// an HPR is not positive. h and w are scratch for N doubles.
double terms(const Problem& P, const double* f, bool hessian, double* h, double* w,
             double* g, double* scale, double* Q) {
  const R_xlen_t N = P.N, n = P.n;
  for (R_xlen_t i = 0; i < N; i++) h[i] = 1.0;
  for (R_xlen_t j = 0; j < n; j++) {
    const double* col = P.z + j * N;
    for (R_xlen_t i = 0; i < N; i++) h[i] += col[i] * f[j];
  }
  double G = 0.0;
  for (R_xlen_t i = 0; i < N; i++) {
    if (!(h[i] > 0)) return -INFINITY;
    G += P.p[i] * std::log(h[i]);
    w[i] = P.p[i] / h[i];
  }
  for (R_xlen_t j = 0; j < n; j++) {
    const double* col = P.z + j * N;
    double s = 0.0;
    for (R_xlen_t i = 0; i < N; i++) s += col[i] * w[i];
    g[j] = s;
  }
  if (!hessian) return G;
  for (R_xlen_t j = 0; j < n; j++) {
    const double* col = P.z + j * N;
    double s = 0.0;
    for (R_xlen_t i = 0; i < N; i++) s += std::fabs(col[i]) * w[i];
    scale[j] = s;
  }
  for (R_xlen_t i = 0; i < N; i++) w[i] = w[i] / h[i];
  for (R_xlen_t j = 0; j < n; j++) {
    const double* cj = P.z + j * N;
    for (R_xlen_t k = 0; k <= j; k++) {
      const double* ck = P.z + k * N;
      double s = 0.0;
      for (R_xlen_t i = 0; i < N; i++) s += cj[i] * ck[i] * w[i];
      Q[j + k * n] = s;
      Q[k + j * n] = s;
    }
  }
  return G;
}

bool guarded(const Problem& P, const double* f) {
  for (R_xlen_t k = 0; k < P.M; k++) {
    double h = 1.0;
    for (R_xlen_t j = 0; j < P.n; j++) h += P.gz[k + j * P.M] * f[j];
    if (!(h > 0)) return false;
  }
  return true;
}

// The HPR of guard row k at f.
double guard_hpr(const Problem& P, R_xlen_t k, const double* f) {
  double h = 1.0;
  for (R_xlen_t j = 0; j < P.n; j++) h += P.gz[k + j * P.M] * f[j];
  return h;
}

// Constraint c (0..n-1: f_c <= upper, n..2n-1: -f <= -lower, 2n: a . f <= 1,
// 2n+1+k: -g_k . f <= 1 - floor for guard row k) applied to a direction v.
double cdot(const Problem& P, R_xlen_t c, const double* v) {
  if (c < P.n) return v[c];
  if (c < 2 * P.n) return -v[c - P.n];
  double s = 0.0;
  if (c == 2 * P.n) {
    for (R_xlen_t j = 0; j < P.n; j++) s += P.a[j] * v[j];
    return s;
  }
  const R_xlen_t k = c - 2 * P.n - 1;
  for (R_xlen_t j = 0; j < P.n; j++) s -= P.gz[k + j * P.M] * v[j];
  return s;
}

// Entry j of constraint c's normal.
double cnormal(const Problem& P, R_xlen_t c, R_xlen_t j) {
  if (c < P.n) return (j == c) ? 1.0 : 0.0;
  if (c < 2 * P.n) return (j == c - P.n) ? -1.0 : 0.0;
  if (c == 2 * P.n) return P.a[j];
  return -P.gz[(c - 2 * P.n - 1) + j * P.M];
}

// Solves the m x m system A x = b in place (A column-major, overwritten;
// b becomes x) by Gaussian elimination with partial pivoting. False when
// A is singular.
bool dense_solve(double* A, double* b, R_xlen_t m) {
  for (R_xlen_t c = 0; c < m; c++) {
    R_xlen_t piv = c;
    for (R_xlen_t r = c + 1; r < m; r++)
      if (std::fabs(A[r + c * m]) > std::fabs(A[piv + c * m])) piv = r;
    if (!(A[piv + c * m] != 0)) return false;
    if (piv != c) {
      for (R_xlen_t k = 0; k < m; k++) std::swap(A[c + k * m], A[piv + k * m]);
      std::swap(b[c], b[piv]);
    }
    for (R_xlen_t r = c + 1; r < m; r++) {
      const double l = A[r + c * m] / A[c + c * m];
      if (l == 0) continue;
      for (R_xlen_t k = c; k < m; k++) A[r + k * m] -= l * A[c + k * m];
      b[r] -= l * b[c];
    }
  }
  for (R_xlen_t c = m - 1; c >= 0; c--) {
    double s = b[c];
    for (R_xlen_t k = c + 1; k < m; k++) s -= A[c + k * m] * b[k];
    b[c] = s / A[c + c * m];
  }
  return true;
}

struct Scratch {
  double *K, *rhs, *r, *step, *cs, *d;
  R_xlen_t* W;
  R_xlen_t nw;
};

// Maximises g.d - d'Qd/2 over C d <= b (b >= 0) from d = 0 and the working
// set S.W (constraints tight at d = 0); leaves the result in S.d and the
// final working set in S.W. False when a system was singular.
bool model_step(const Problem& P, const double* Q, const double* g, const double* b,
                Scratch& S) {
  const R_xlen_t n = P.n;
  const R_xlen_t nc = 2 * n + 1 + P.M;
  for (R_xlen_t j = 0; j < n; j++) S.d[j] = 0.0;
  for (int iter = 0; iter < 20 + 4 * nc; iter++) {
    for (R_xlen_t j = 0; j < n; j++) {
      double s = g[j];
      for (R_xlen_t k = 0; k < n; k++) s -= Q[j + k * n] * S.d[k];
      S.r[j] = s;
    }
    const R_xlen_t k = S.nw;
    const R_xlen_t m = n + k;
    for (R_xlen_t c = 0; c < m; c++)
      for (R_xlen_t r = 0; r < m; r++) S.K[r + c * m] = 0.0;
    for (R_xlen_t c = 0; c < n; c++)
      for (R_xlen_t r = 0; r < n; r++) S.K[r + c * m] = Q[r + c * n];
    for (R_xlen_t w = 0; w < k; w++) {
      for (R_xlen_t j = 0; j < n; j++) {
        const double v = cnormal(P, S.W[w], j);
        S.K[(n + w) + j * m] = v;
        S.K[j + (n + w) * m] = v;
      }
    }
    for (R_xlen_t j = 0; j < n; j++) S.rhs[j] = S.r[j];
    for (R_xlen_t w = 0; w < k; w++) S.rhs[n + w] = 0.0;
    if (!dense_solve(S.K, S.rhs, m)) return false;
    double big = 0.0, dmax = 1.0;
    for (R_xlen_t j = 0; j < n; j++) {
      S.step[j] = S.rhs[j];
      big = std::max(big, std::fabs(S.step[j]));
      dmax = std::max(dmax, std::fabs(S.d[j]));
    }
    const double* lam = S.rhs + n;
    // The most negative multiplier, if any.
    R_xlen_t drop = -1;
    for (R_xlen_t w = 0; w < k; w++)
      if (lam[w] < 0 && (drop < 0 || lam[w] < lam[drop])) drop = w;
    if (big <= 1e-15 * dmax) {
      if (drop < 0) return true;
      S.W[drop] = S.W[--S.nw];
      continue;
    }
    double alpha = 1.0;
    R_xlen_t block = -1;
    for (R_xlen_t c = 0; c < nc; c++) {
      if (c == 2 * n && !P.a) continue;
      bool in = false;
      for (R_xlen_t w = 0; w < k; w++) in = in || S.W[w] == c;
      if (in) continue;
      const double cs = cdot(P, c, S.step);
      if (!(cs > 0)) continue;
      const double slack = std::max(b[c] - cdot(P, c, S.d), 0.0);
      const double ratio = slack / cs;
      if (ratio < alpha) {
        alpha = ratio;
        block = c;
      }
    }
    for (R_xlen_t j = 0; j < n; j++) S.d[j] += alpha * S.step[j];
    if (block >= 0 && S.nw < n) {
      S.W[S.nw++] = block;
    } else if (block >= 0) {
      return true;
    } else {
      if (drop < 0) return true;
      S.W[drop] = S.W[--S.nw];
    }
  }
  return true;
}

bool projected_small(const Problem& P, const double* g, const double* scale,
                     const double* f, double reltol, double* pg) {
  const R_xlen_t n = P.n;
  for (R_xlen_t j = 0; j < n; j++) {
    pg[j] = g[j];
    if ((f[j] <= P.lo[j] && g[j] < 0) || (f[j] >= P.up[j] && g[j] > 0)) pg[j] = 0;
  }
  if (P.a) {
    double af = 0.0;
    for (R_xlen_t j = 0; j < n; j++) af += P.a[j] * f[j];
    if (af >= 1 - 1e-12) {
      double num = 0.0, den = 0.0;
      for (R_xlen_t j = 0; j < n; j++)
        if (f[j] > P.lo[j] && f[j] < P.up[j] && P.a[j] != 0) {
          num += P.a[j] * pg[j];
          den += P.a[j] * P.a[j];
        }
      if (den > 0 && num / den > 0)
        for (R_xlen_t j = 0; j < n; j++)
          if (f[j] > P.lo[j] && f[j] < P.up[j] && P.a[j] != 0) pg[j] -= num / den * P.a[j];
    }
  }
  for (R_xlen_t j = 0; j < n; j++)
    if (!(std::fabs(pg[j]) <= reltol * scale[j])) return false;
  return true;
}

struct Outcome {
  double G;
  int iterations, code, reason;
};

// f holds the start on entry and the result on exit.
Outcome solve(const Problem& P, double* f, int maxit, double reltol, double* work,
              R_xlen_t* widx) {
  const R_xlen_t N = P.N, n = P.n;
  const R_xlen_t nc = 2 * n + 1 + P.M;
  double* h = work;
  double* w = h + N;
  double* g = w + N;
  double* scale = g + n;
  double* Q = scale + n;
  double* gn = Q + n * n;
  double* b = gn + n;
  double* fn = b + nc;
  double* pg = fn + n;
  double* hc = work + (2 * N + 8 * n + n * n + nc + 2 * n + 4 * n * n);
  double* zd = hc + N;
  Scratch S;
  S.r = pg + n;
  S.step = S.r + n;
  S.d = S.step + n;
  S.rhs = S.d + n;
  S.K = S.rhs + 2 * n;
  S.W = widx;
  S.nw = 0;
  Outcome out = {0.0, 0, 1, 0};
  double G = terms(P, f, true, h, w, g, scale, Q);
  std::memcpy(hc, h, N * sizeof(double));
  while (out.iterations < maxit) {
    out.iterations++;
    double qmax = 0.0;
    for (R_xlen_t j = 0; j < n; j++) qmax = std::max(qmax, Q[j + j * n]);
    const double ridge = 1e-12 * std::max(qmax, 2.2250738585072014e-308);
    for (R_xlen_t j = 0; j < n; j++) Q[j + j * n] += ridge;
    for (R_xlen_t j = 0; j < n; j++) {
      b[j] = std::max(P.up[j] - f[j], 0.0);
      b[n + j] = std::max(f[j] - P.lo[j], 0.0);
    }
    if (P.a) {
      double af = 0.0;
      for (R_xlen_t j = 0; j < n; j++) af += P.a[j] * f[j];
      b[2 * n] = std::max(1 - af, 0.0);
    } else {
      b[2 * n] = 0.0;
    }
    for (R_xlen_t k = 0; k < P.M; k++)
      b[2 * n + 1 + k] = std::max(guard_hpr(P, k, f) - P.floor, 0.0);
    // Keep the constraints of the last working set that are still tight.
    R_xlen_t keep = 0;
    for (R_xlen_t k = 0; k < S.nw; k++)
      if (b[S.W[k]] == 0) S.W[keep++] = S.W[k];
    S.nw = keep;
    if (!model_step(P, Q, g, b, S)) {
      out.code = 0;
      out.reason = 3;
      break;
    }
    double slope = 0.0;
    for (R_xlen_t j = 0; j < n; j++) slope += g[j] * S.d[j];
    if (!(slope > 0)) {
      out.code = 0;
      out.reason = 3;
      break;
    }
    bool last = slope <= 8 * 2.220446049250313e-16 * std::max(std::fabs(G), 1e-300);
    // The first trial: the whole step, or most of the way to where an HPR
    // would reach 0 when that comes first.
    double t = 1.0, Gn = -INFINITY;
    for (R_xlen_t i = 0; i < N; i++) zd[i] = 0.0;
    for (R_xlen_t j = 0; j < n; j++) {
      const double* col = P.z + j * N;
      const double dj = S.d[j];
      if (dj != 0)
        for (R_xlen_t i = 0; i < N; i++) zd[i] += col[i] * dj;
    }
    for (R_xlen_t i = 0; i < N; i++)
      if (zd[i] < 0 && hc[i] + t * zd[i] <= 0) t = 0.9 * (hc[i] / -zd[i]);
    bool moved = false;
    for (int k = 0; k < 60; k++) {
      for (R_xlen_t j = 0; j < n; j++) {
        // A fraction within rounding of a bound is on it.
        double v = std::min(std::max(f[j] + t * S.d[j], P.lo[j]), P.up[j]);
        if (v - P.lo[j] <= 1e-14 * std::max(1.0, std::fabs(P.lo[j]))) v = P.lo[j];
        if (P.up[j] - v <= 1e-14 * std::max(1.0, std::fabs(P.up[j]))) v = P.up[j];
        fn[j] = v;
      }
      Gn = terms(P, fn, false, h, w, gn, NULL, NULL);
      if (Gn > -INFINITY && guarded(P, fn)) {
        if (Gn >= G + 1e-4 * t * slope || (t < 1 && Gn > G) || (last && Gn >= G)) {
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
        tiny = tiny && std::fabs(fn[j] - f[j]) <=
                           4 * 2.220446049250313e-16 * std::max(1.0, std::fabs(f[j]));
      last = last || tiny;
      for (R_xlen_t j = 0; j < n; j++) f[j] = fn[j];
      G = Gn;
    }
    if (last || !moved) {
      out.code = 0;
      out.reason = 2;
      break;
    }
    G = terms(P, f, true, h, w, g, scale, Q);
    std::memcpy(hc, h, N * sizeof(double));
    if (projected_small(P, g, scale, f, reltol, pg)) {
      out.code = 0;
      out.reason = 1;
      break;
    }
  }
  out.G = G;
  return out;
}

}  // namespace

SEXP kolv_concave_solve(SEXP z, SEXP p, SEXP guard, SEXP lower, SEXP upper,
                        SEXP a, SEXP start, SEXP control) {
  if (!Rf_isReal(z) || !Rf_isMatrix(z) || !Rf_isReal(p) || !Rf_isReal(guard) ||
      !Rf_isMatrix(guard) || !Rf_isReal(lower) || !Rf_isReal(upper) ||
      !Rf_isReal(start) || !Rf_isReal(control) || Rf_xlength(control) < 2 ||
      !(Rf_isNull(a) || Rf_isReal(a)))
    Rf_error("kolv_concave_solve needs double matrices and vectors");
  Problem P;
  P.N = Rf_nrows(z);
  P.n = Rf_ncols(z);
  P.M = Rf_nrows(guard);
  if (Rf_xlength(p) != P.N || Rf_ncols(guard) != P.n || Rf_xlength(lower) != P.n ||
      Rf_xlength(upper) != P.n || Rf_xlength(start) != P.n ||
      (!Rf_isNull(a) && Rf_xlength(a) != P.n) || P.n < 1 || P.n > 10000)
    Rf_error("kolv_concave_solve: the sizes do not agree");
  P.z = REAL(z);
  P.p = REAL(p);
  P.gz = REAL(guard);
  P.lo = REAL(lower);
  P.up = REAL(upper);
  P.a = Rf_isNull(a) ? NULL : REAL(a);
  const int maxit = (int)REAL(control)[0];
  const double reltol = REAL(control)[1];
  P.floor = Rf_xlength(control) >= 3 ? REAL(control)[2] : 0.0;
  const R_xlen_t n = P.n, nc = 2 * n + 1 + P.M;
  // h, w; g, scale, gn, fn, pg, r, step, d; Q; b; the KKT system and its
  // right-hand side.
  const R_xlen_t len = 4 * P.N + 8 * n + n * n + nc + 2 * n + 4 * n * n;
  double* work = (double*)R_alloc(len, sizeof(double));
  R_xlen_t* widx = (R_xlen_t*)R_alloc(nc, sizeof(R_xlen_t));
  int nprot = 0;
  SEXP f = PROTECT(Rf_allocVector(REALSXP, n));
  nprot++;
  std::memcpy(REAL(f), REAL(start), n * sizeof(double));
  const Outcome o = solve(P, REAL(f), maxit, reltol, work, widx);
  static const char* names[] = {"f", "log_growth", "iterations", "code", "reason", ""};
  SEXP res = PROTECT(Rf_mkNamed(VECSXP, names));
  nprot++;
  SET_VECTOR_ELT(res, 0, f);
  SET_VECTOR_ELT(res, 1, Rf_ScalarReal(o.G));
  SET_VECTOR_ELT(res, 2, Rf_ScalarInteger(o.iterations));
  SET_VECTOR_ELT(res, 3, Rf_ScalarInteger(o.code));
  SET_VECTOR_ELT(res, 4, Rf_ScalarInteger(o.reason));
  UNPROTECT(nprot);
  return res;
}
