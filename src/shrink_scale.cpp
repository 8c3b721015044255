// kolv_shrink_scale: the scale s in [0, 1] at which s times each refit's
// fractions has the highest mean out-of-bag log growth,
//   L(s) = mean over refits of sum_i q_i log(1 + s d_i),
// d_i = HPR - 1 of an unseen row i (weight 0, probability above 0) at the
// refit's fractions on the table's scale (in the engine's order of
// operations), q_i its probability over the refit's unseen rows. Refits
// with an NA fraction or no unseen row take no part. L is concave, and
// -Inf from the smallest scale at which an unseen row's HPR reaches 0 (the
// ruin scale) on.
//
// Arguments: outcomes (N x n), prob (N), worst (n), f (m x n, the table's
// scale), weights (N x m integer counts). Returns c(scale, L(scale), L(1), ruin scale,
// refits used, refits ruined out of bag at 1, case): case 0 no refit used
// (scale NA), 1 L falls from 0 on (scale 0), 2 L still rises at 1
// (scale 1), 3 the maximum inside.
#include "kolv.h"

namespace {

struct Terms {
  const double* d;
  const double* q;
  R_xlen_t K;
};

double shrink_L(const Terms& t, double s, double ruin) {
  if (s >= ruin) return -INFINITY;
  double v = 0.0;
  for (R_xlen_t i = 0; i < t.K; i++) v += t.q[i] * std::log1p(s * t.d[i]);
  return v;
}

void shrink_derivs(const Terms& t, double s, double* g, double* h) {
  double a = 0.0, b = 0.0;
  for (R_xlen_t i = 0; i < t.K; i++) {
    const double r = t.d[i] / (1 + s * t.d[i]);
    a += t.q[i] * r;
    b -= t.q[i] * r * r;
  }
  *g = a;
  *h = b;
}

// out[0..6] as above.
void shrink_search(const Terms& t, double used, double ruined, double* out) {
  for (int k = 0; k < 7; k++) out[k] = NA_REAL;
  out[4] = used;
  out[5] = ruined;
  if (used == 0) {
    out[6] = 0;
    return;
  }
  double ruin = INFINITY;
  for (R_xlen_t i = 0; i < t.K; i++)
    if (t.d[i] < 0) ruin = std::min(ruin, -1 / t.d[i]);
  out[3] = ruin;
  out[2] = shrink_L(t, 1, ruin);
  double g, h;
  shrink_derivs(t, 0, &g, &h);
  if (!(g > 0)) {
    out[0] = 0;
    out[1] = 0;
    out[6] = 1;
    return;
  }
  if (ruin > 1) {
    shrink_derivs(t, 1, &g, &h);
    if (g >= 0) {
      out[0] = 1;
      out[1] = out[2];
      out[6] = 2;
      return;
    }
  }
  // A safeguarded Newton iteration on L' = 0 within the bracket (lo, hi).
  double lo = 0, hi = std::min(1.0, ruin), s = hi / 2;
  for (int it = 0; it < 200; it++) {
    shrink_derivs(t, s, &g, &h);
    if (g > 0) lo = s;
    else hi = s;
    if (g == 0 || hi - lo <= 4 * 2.220446049250313e-16 * hi) break;
    const double next = s - g / h;
    // A Newton step below a few rounding units of s has converged: the
    // bracket's far side, which Newton's steps from one side never move,
    // need not be closed by halving.
    if (std::isfinite(next) && std::fabs(next - s) <= 4 * 2.220446049250313e-16 * s) break;
    s = (std::isfinite(next) && next > lo && next < hi) ? next : (lo + hi) / 2;
  }
  out[0] = s;
  out[1] = shrink_L(t, s, ruin);
  out[6] = 3;
}

}  // namespace

SEXP kolv_shrink_scale(SEXP outcomes, SEXP prob, SEXP worst, SEXP f,
                       SEXP weights) {
  if (!Rf_isReal(outcomes) || !Rf_isMatrix(outcomes) || !Rf_isReal(prob) ||
      !Rf_isReal(worst) || !Rf_isReal(f) || !Rf_isMatrix(f) || !Rf_isInteger(weights) ||
      !Rf_isMatrix(weights))
    Rf_error("kolv_shrink_scale needs double matrices and vectors");
  const R_xlen_t N = Rf_nrows(outcomes), n = Rf_ncols(outcomes), m = Rf_nrows(f);
  if (Rf_xlength(prob) != N || Rf_xlength(worst) != n || Rf_ncols(f) != n ||
      Rf_nrows(weights) != N || Rf_ncols(weights) != m)
    Rf_error("kolv_shrink_scale: the sizes do not agree");
  const double* x = REAL(outcomes);
  const double* p = REAL(prob);
  const double* w = REAL(worst);
  const double* F = REAL(f);
  const int* wt = INTEGER(weights);
  // The unseen rows of every refit that takes part, and their weights.
  R_xlen_t K = 0;
  for (R_xlen_t c = 0; c < m; c++) {
    bool ok = true;
    for (R_xlen_t j = 0; j < n; j++) ok = ok && !ISNAN(F[c + j * m]);
    if (!ok) continue;
    for (R_xlen_t i = 0; i < N; i++) K += !(wt[i + c * N] > 0) && p[i] > 0;
  }
  R_xlen_t* unseen = (R_xlen_t*)R_alloc(N, sizeof(R_xlen_t));
  double* d = (double*)R_alloc(K > 0 ? K : 1, sizeof(double));
  double* q = (double*)R_alloc(K > 0 ? K : 1, sizeof(double));
  double used = 0, ruined = 0;
  R_xlen_t at = 0;
  for (R_xlen_t c = 0; c < m; c++) {
    bool ok = true;
    for (R_xlen_t j = 0; j < n; j++) ok = ok && !ISNAN(F[c + j * m]);
    if (!ok) continue;
    const R_xlen_t from = at;
    double total = 0.0;
    bool ruins = false;
    // The unseen rows, picked out without branches (the weights fall at
    // random).
    R_xlen_t u = 0;
    for (R_xlen_t i = 0; i < N; i++) {
      unseen[u] = i;
      u += !(wt[i + c * N] > 0) && p[i] > 0;
    }
    for (R_xlen_t r = 0; r < u; r++) {
      const R_xlen_t i = unseen[r];
      double sum = 0.0;
      for (R_xlen_t j = 0; j < n; j++) sum = sum + kolv_coef(F[c + j * m], x[i + j * N], w[j]);
      d[at] = sum;
      q[at] = p[i];
      total = total + p[i];
      ruins = ruins || !(1 + sum > 0);
      at++;
    }
    if (at == from) continue;
    for (R_xlen_t k = from; k < at; k++) q[k] = q[k] / total;
    used++;
    if (ruins) ruined++;
  }
  for (R_xlen_t k = 0; k < at; k++) q[k] = q[k] / used;
  Terms t = {d, q, at};
  int nprot = 0;
  SEXP res = PROTECT(Rf_allocVector(REALSXP, 7));
  nprot++;
  shrink_search(t, used, ruined, REAL(res));
  UNPROTECT(nprot);
  return res;
}
