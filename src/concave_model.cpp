// The concave solver's model step: the primal active-set method on the
// quadratic model of G, with its equality step on the working set
// (concave.h).
#include "concave_factor.h"

#include <algorithm>
#include <cmath>

namespace kolv_concave {

namespace {

// The step s (over the free positions, in W.s) to the optimum of the model
// on the working set from d, and the general limits' multipliers (W.mu).
// False when their Schur complement is singular.
bool equality_step(const Problem& P, Work& W) {
  const R_xlen_t n = P.n, m = W.nF, k = W.nE;
  for (R_xlen_t q = 0; q < m; q++) W.u[q] = W.r[W.F[q]];
  chol_solve(W, n, W.u);
  if (k == 0) {
    for (R_xlen_t q = 0; q < m; q++) W.s[q] = W.u[q];
    return true;
  }
  for (R_xlen_t e = 0; e < k; e++) {
    double* v = W.V + e * n;
    for (R_xlen_t q = 0; q < m; q++) v[q] = gnormal(P, W.E[e], W.F[q]);
    chol_solve(W, n, v);
  }
  for (R_xlen_t e = 0; e < k; e++) {
    double t = 0.0;
    for (R_xlen_t q = 0; q < m; q++) t += gnormal(P, W.E[e], W.F[q]) * W.u[q];
    W.rhs[e] = t;
    for (R_xlen_t e2 = 0; e2 < k; e2++) {
      double s = 0.0;
      const double* v = W.V + e2 * n;
      for (R_xlen_t q = 0; q < m; q++) s += gnormal(P, W.E[e], W.F[q]) * v[q];
      W.S[e + e2 * k] = s;
    }
  }
  // S is kept for the refinement below (the solve works on a copy).
  double* S2 = W.S + k * k;
  for (R_xlen_t c = 0; c < k * k; c++) S2[c] = W.S[c];
  if (!dense_solve(S2, W.rhs, k)) return false;
  for (R_xlen_t e = 0; e < k; e++) W.mu[e] = W.rhs[e];
  for (R_xlen_t q = 0; q < m; q++) {
    double v = W.u[q];
    for (R_xlen_t e = 0; e < k; e++) v -= W.V[q + e * n] * W.mu[e];
    W.s[q] = v;
  }
  // One refinement: s is a small difference of large terms near the
  // optimum, and what is left of C s would dominate g . s.
  for (R_xlen_t e = 0; e < k; e++) {
    double t = 0.0;
    for (R_xlen_t q = 0; q < m; q++) t += gnormal(P, W.E[e], W.F[q]) * W.s[q];
    W.rhs[e] = t;
  }
  for (R_xlen_t c = 0; c < k * k; c++) S2[c] = W.S[c];
  if (dense_solve(S2, W.rhs, k)) {
    for (R_xlen_t e = 0; e < k; e++) W.mu[e] += W.rhs[e];
    for (R_xlen_t q = 0; q < m; q++) {
      double v = W.s[q];
      for (R_xlen_t e = 0; e < k; e++) v -= W.V[q + e * n] * W.rhs[e];
      W.s[q] = v;
    }
  }
  return true;
}

}  // namespace

bool model_step(const Problem& P, Work& W) {
  const R_xlen_t n = P.n, ng = general_count(P);
  for (R_xlen_t j = 0; j < n; j++) {
    W.d[j] = 0.0;
    W.r[j] = W.g[j];
  }
  for (R_xlen_t e = 0; e < ng; e++) W.cd[e] = 0.0;
  W.nE = 0;
  const R_xlen_t limit = 50 + 10 * (n + ng);
  double smax = 0.0;
  for (R_xlen_t j = 0; j < n; j++) smax = std::max(smax, W.scale[j]);
  // Whether d is the optimum on the working set (after a whole step).
  bool stationary = false;
  for (R_xlen_t iter = 0; iter < limit; iter++) {
    if (!stationary && !equality_step(P, W)) return false;
    const R_xlen_t m = W.nF;
    double big = 0.0, dmax = 1.0;
    for (R_xlen_t q = 0; !stationary && q < m; q++) {
      big = std::max(big, std::fabs(W.s[q]));
      dmax = std::max(dmax, std::fabs(W.d[W.F[q]]));
    }
    if (stationary || big <= 1e-15 * dmax) {
      stationary = false;
      // The optimum on the working set: the multipliers of the held
      // components and of the general limits; the most negative one goes
      // (a general limit), or up to 16 held components with the most
      // negative ones (those that the step cannot free at once are held
      // again by the ratio test, at no cost to the model).
      hessian_times(P, W, W.d, W.u);
      double worst = 0.0;
      R_xlen_t drop_j = -1, drop_e = -1;
      for (R_xlen_t j = 0; j < n; j++) {
        W.s[j] = 0.0;
        if (W.state[j] != 1 && W.state[j] != -1) continue;
        double rho = W.g[j] - W.u[j];
        for (R_xlen_t e = 0; e < W.nE; e++) rho -= W.mu[e] * gnormal(P, W.E[e], j);
        const double lam = W.state[j] == 1 ? rho : -rho;
        const double tol = 1e-12 * std::max(W.scale[j], 1e-300);
        if (lam < -tol) W.s[j] = lam;
        if (lam < -tol && lam < worst) {
          worst = lam;
          drop_j = j;
        }
      }
      for (R_xlen_t e = 0; e < W.nE; e++)
        if (W.mu[e] < -1e-12 * smax && W.mu[e] < worst) {
          worst = W.mu[e];
          drop_j = -1;
          drop_e = e;
        }
      if (drop_j < 0 && drop_e < 0) return true;
      if (drop_e >= 0) {
        W.E[drop_e] = W.E[--W.nE];
      } else {
        for (int b = 0; b < 16 && drop_j >= 0; b++) {
          W.r[drop_j] = W.g[drop_j] - W.u[drop_j];
          W.state[drop_j] = 0;
          W.s[drop_j] = 0.0;
          hessian_column(P, W, drop_j, W.nF);
          chol_append(W, n, drop_j);
          drop_j = -1;
          double next = 0.0;
          for (R_xlen_t j = 0; j < n; j++)
            if (W.s[j] < next) {
              next = W.s[j];
              drop_j = j;
            }
        }
      }
      continue;
    }
    // The ratio test against the limits outside the working set.
    double alpha = 1.0;
    R_xlen_t block_q = -1, block_e = -1;
    for (R_xlen_t q = 0; q < m; q++) {
      const R_xlen_t j = W.F[q];
      const double sj = W.s[q];
      if (sj > 0) {
        const double ratio = std::max(W.bup[j] - W.d[j], 0.0) / sj;
        if (ratio < alpha) {
          alpha = ratio;
          block_q = q;
          block_e = -1;
        }
      } else if (sj < 0) {
        const double ratio = std::max(W.blo[j] + W.d[j], 0.0) / -sj;
        if (ratio < alpha) {
          alpha = ratio;
          block_q = q;
          block_e = -1;
        }
      }
    }
    for (R_xlen_t e = 0; e < ng; e++) {
      if (e == 0 && !P.a) continue;
      bool in = false;
      for (R_xlen_t k = 0; k < W.nE; k++) in = in || W.E[k] == e;
      if (in) continue;
      double cs = 0.0;
      for (R_xlen_t q = 0; q < m; q++) cs += gnormal(P, e, W.F[q]) * W.s[q];
      if (!(cs > 0)) continue;
      const double ratio = std::max(W.gb[e] - W.cd[e], 0.0) / cs;
      if (ratio < alpha) {
        alpha = ratio;
        block_q = -1;
        block_e = e;
      }
    }
    // Move: d, the general limits' c . d, and the model's gradient r.
    for (R_xlen_t q = 0; q < m; q++) W.d[W.F[q]] += alpha * W.s[q];
    for (R_xlen_t e = 0; e < ng; e++) {
      if (e == 0 && !P.a) continue;
      double cs = 0.0;
      for (R_xlen_t q = 0; q < m; q++) cs += gnormal(P, e, W.F[q]) * W.s[q];
      W.cd[e] += alpha * cs;
    }
    for (R_xlen_t q = 0; q < m; q++) {
      const R_xlen_t j = W.F[q];
      double v = W.ridge * W.s[q];
      for (R_xlen_t q2 = 0; q2 < m; q2++) v += W.Qm[j + W.F[q2] * n] * W.s[q2];
      W.r[j] -= alpha * v;
    }
    if (block_q >= 0) {
      const R_xlen_t j = W.F[block_q];
      const bool upper = W.s[block_q] > 0;
      W.d[j] = upper ? W.bup[j] : -W.blo[j];
      W.state[j] = upper ? 1 : -1;
      chol_delete(W, n, block_q);
    } else if (block_e >= 0) {
      if (W.nE >= W.kmax || W.nE >= W.nF) return true;
      W.E[W.nE++] = block_e;
    } else {
      stationary = true;
    }
  }
  return true;
}

}  // namespace kolv_concave
