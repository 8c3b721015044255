// The closing test of the concave solver: the optimality (KKT) conditions
// at its result, from their definition (concave.h).
#include "concave_factor.h"

#include <algorithm>
#include <cmath>

namespace kolv_concave {

// Rebuilds every quantity from f and the table, so drift in the iterations' own state cannot hide
// a miss. It overwrites h, w, w2, zd, g, scale, r, E, S, rhs and mu. Afterwards w2 no longer holds
// the Hessian weights that hessian_column reads, so they must be refilled before another model
// step. *which is set only with result 4.
int kkt_check(const Problem& P, const double* f, double tol, Work& W, R_xlen_t* which) {
  const R_xlen_t N = P.N, n = P.n;
  double* h = W.h;
  double* size = W.zd;
  for (R_xlen_t i = 0; i < N; i++) {
    h[i] = 1.0;
    size[i] = 1.0;
  }
  for (R_xlen_t j = 0; j < n; j++) {
    const double* col = P.z + j * N;
    const double fj = f[j];
    for (R_xlen_t i = 0; i < N; i++) {
      h[i] += col[i] * fj;
      size[i] += std::fabs(col[i] * fj);
    }
  }
  for (R_xlen_t i = 0; i < N; i++) {
    // Negated so that a NaN fails too.
    if (!(h[i] > 0)) return 1;
    W.w[i] = P.p[i] / h[i];
    // size bounds the terms summed into h, so 16 * kEps * size is the rounding allowed in h;
    // dividing by h and scaling by w carries it over to p / h.
    W.w2[i] = W.w[i] * (16 * kEps) * size[i] / h[i];
  }
  double* g = W.g;
  double* scale = W.scale;
  double* rounding = W.r;
  for (R_xlen_t j = 0; j < n; j++) {
    const double* col = P.z + j * N;
    double s = 0.0, t = 0.0, q = 0.0;
    for (R_xlen_t i = 0; i < N; i++) {
      s += col[i] * W.w[i];
      t += std::fabs(col[i]) * W.w[i];
      q += std::fabs(col[i]) * W.w2[i];
    }
    g[j] = s;
    scale[j] = t;
    rounding[j] = q;
  }
  // The active general limits.
  R_xlen_t k = 0;
  if (P.a) {
    double af = 0.0, size_a = 0.0;
    for (R_xlen_t j = 0; j < n; j++) {
      af += P.a[j] * f[j];
      size_a += std::fabs(P.a[j] * f[j]);
    }
    if (af >= 1 - 1e-9 * std::max(1.0, size_a)) W.E[k++] = 0;
  }
  for (R_xlen_t q = 0; q < P.M; q++) {
    double hg = 1.0, sz = 1.0;
    for (R_xlen_t j = 0; j < n; j++) {
      hg += P.gz[q + j * P.M] * f[j];
      sz += std::fabs(P.gz[q + j * P.M] * f[j]);
    }
    if (!(hg > 0)) return 2;
    if (hg <= P.floor * (1 + 1e-3) + 16 * kEps * sz && k < W.kmax) W.E[k++] = 1 + q;
  }
  // Their multipliers: (C_F C_F') mu = C_F g_F over the free components.
  for (R_xlen_t e = 0; e < k; e++) W.mu[e] = 0.0;
  // Free is judged by exact comparison of f, not by W.state: a component held at a bound must
  // carry exactly the bound's value, or it is tested as free.
  R_xlen_t nfree = 0;
  for (R_xlen_t j = 0; j < n; j++) nfree += (f[j] > P.lo[j] && f[j] < P.up[j]);
  if (k > 0 && nfree > 0) {
    double trace = 0.0;
    for (R_xlen_t e = 0; e < k; e++) {
      double b = 0.0;
      for (R_xlen_t e2 = 0; e2 < k; e2++) {
        double s = 0.0;
        for (R_xlen_t j = 0; j < n; j++)
          if (f[j] > P.lo[j] && f[j] < P.up[j])
            s += gnormal(P, W.E[e], j) * gnormal(P, W.E[e2], j);
        // Packed with leading dimension k, not kmax, as dense_solve indexes it.
        W.S[e + e2 * k] = s;
      }
      for (R_xlen_t j = 0; j < n; j++)
        if (f[j] > P.lo[j] && f[j] < P.up[j]) b += gnormal(P, W.E[e], j) * g[j];
      W.rhs[e] = b;
      trace += W.S[e + e * k];
    }
    // Keeps dependent normals solvable: for S = [1 1; 1 1] the trace is 2, the diagonal gains
    // 2e-13 and the second pivot is about 4e-13 instead of 0.
    for (R_xlen_t e = 0; e < k; e++) W.S[e + e * k] += 1e-13 * trace;
    if (dense_solve(W.S, W.rhs, k))
      for (R_xlen_t e = 0; e < k; e++) W.mu[e] = W.rhs[e];
  }
  double big = 1.0, smax = 0.0;
  for (R_xlen_t j = 0; j < n; j++) {
    big = std::max(big, std::fabs(g[j]));
    smax = std::max(smax, scale[j]);
  }
  for (R_xlen_t e = 0; e < k; e++)
    if (W.mu[e] < -tol * big) return 3;
  for (R_xlen_t j = 0; j < n; j++) {
    double r = g[j];
    for (R_xlen_t e = 0; e < k; e++) r -= W.mu[e] * gnormal(P, W.E[e], j);
    // (A component whose terms are below 1e-6 of the largest scale is held
    // to that floor: its whole effect on G is beneath what G resolves.)
    const double slack = tol * std::max(std::max(scale[j], 1e-6 * smax), 1e-300) + rounding[j];
    // With lo equal to up the component cannot move either way, so its gradient may have either
    // sign.
    const bool fixed = P.lo[j] == P.up[j];
    bool bad;
    if (f[j] > P.lo[j] && f[j] < P.up[j]) bad = !(std::fabs(r) <= slack);
    else if (fixed) bad = false;
    else if (f[j] >= P.up[j]) bad = r < -slack;
    else bad = r > slack;
    if (bad) {
      *which = j;
      return 4;
    }
  }
  return 0;
}

}  // namespace kolv_concave
