// kolv_concave_terms: the terms of one iteration of optimal_f()'s concave
// solver in one pass over the table, for an internal caller only. With
// h_i = 1 + sum_j z_ij f_j over the rows i of z (N x n, column-major), row
// probabilities p:
//   G = sum_i p_i log h_i,  g_j = sum_i p_i z_ij / h_i,
//   Q_jk = sum_i p_i z_ij z_ik / h_i^2 (the negated Hessian of G).
// and the scale of each g_j, s_j = sum_i p_i |z_ij| / h_i. The result is
// c(G, g, s, Q) (1 + 2n + n^2 doubles, Q column-major) when `hessian` is
// TRUE, and c(G, g) otherwise; when some h_i is not positive
// (or NaN) G is -Inf and g, Q are 0. These numbers steer the search only:
// the growth reported for its result comes from ghpr.
#include "kolv.h"

#include <cmath>

extern "C" SEXP kolv_concave_terms(SEXP z, SEXP p, SEXP f, SEXP hessian);

namespace {

// h, w are scratch for N doubles; out has room for 1 + n (+ n + n * n).
void concave_terms(const double* z, const double* p, const double* f,
                   R_xlen_t N, R_xlen_t n, bool hessian, double* h, double* w,
                   double* out) {
  const R_xlen_t len = 1 + n + (hessian ? n + n * n : 0);
  for (R_xlen_t k = 0; k < len; k++) out[k] = 0.0;
  for (R_xlen_t i = 0; i < N; i++) h[i] = 1.0;
  for (R_xlen_t j = 0; j < n; j++) {
    const double* col = z + j * N;
    const double fj = f[j];
    for (R_xlen_t i = 0; i < N; i++) h[i] += col[i] * fj;
  }
  double G = 0.0;
  for (R_xlen_t i = 0; i < N; i++) {
    if (!(h[i] > 0)) {
      out[0] = -INFINITY;
      return;
    }
    G += p[i] * std::log(h[i]);
    w[i] = p[i] / h[i];
  }
  out[0] = G;
  double* g = out + 1;
  for (R_xlen_t j = 0; j < n; j++) {
    const double* col = z + j * N;
    double s = 0.0;
    for (R_xlen_t i = 0; i < N; i++) s += col[i] * w[i];
    g[j] = s;
  }
  if (!hessian) return;
  double* sc = out + 1 + n;
  for (R_xlen_t j = 0; j < n; j++) {
    const double* col = z + j * N;
    double s = 0.0;
    for (R_xlen_t i = 0; i < N; i++) s += std::fabs(col[i]) * w[i];
    sc[j] = s;
  }
  for (R_xlen_t i = 0; i < N; i++) w[i] = w[i] / h[i];
  double* Q = out + 1 + 2 * n;
  for (R_xlen_t j = 0; j < n; j++) {
    const double* cj = z + j * N;
    for (R_xlen_t k = 0; k <= j; k++) {
      const double* ck = z + k * N;
      double s = 0.0;
      for (R_xlen_t i = 0; i < N; i++) s += cj[i] * ck[i] * w[i];
      Q[j + k * n] = s;
      Q[k + j * n] = s;
    }
  }
}

}  // namespace

SEXP kolv_concave_terms(SEXP z, SEXP p, SEXP f, SEXP hessian) {
  if (!Rf_isReal(z) || !Rf_isMatrix(z) || !Rf_isReal(p) || !Rf_isReal(f))
    Rf_error("kolv_concave_terms needs a double matrix and two double vectors");
  const R_xlen_t N = Rf_nrows(z);
  const R_xlen_t n = Rf_ncols(z);
  if (Rf_xlength(p) != N || Rf_xlength(f) != n)
    Rf_error("kolv_concave_terms: p needs one entry per row and f one per column");
  const bool want = Rf_asLogical(hessian) == TRUE;
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 1 + n + (want ? n + n * n : 0)));
  double* h = (double*)R_alloc(N > 0 ? N : 1, sizeof(double));
  double* w = (double*)R_alloc(N > 0 ? N : 1, sizeof(double));
  concave_terms(REAL(z), REAL(p), REAL(f), N, n, want, h, w, REAL(out));
  UNPROTECT(1);
  return out;
}
