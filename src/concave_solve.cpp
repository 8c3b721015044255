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
#include "kolv.h"

#include <cmath>
#include <cstring>

extern "C" SEXP kolv_concave_solve(SEXP z, SEXP p, SEXP guard, SEXP lower,
                                   SEXP upper, SEXP a, SEXP start, SEXP control);

namespace {

const double kEps = 2.220446049250313e-16;

struct Problem {
  const double* z;   // N x n, column-major
  const double* p;   // N
  const double* gz;  // M x n guard rows
  const double* lo;
  const double* up;
  const double* a;  // NULL without the margin limit
  R_xlen_t N, n, M;
  double floor;
};

// The scratch of the whole solve, carved out of one R_alloc block.
struct Work {
  double *h, *w, *w2, *zd, *hc;           // N each
  double *g, *scale, *fn, *d, *r, *s, *u;  // n each
  double *bup, *blo;                      // n each: room to the bounds
  double *Qm, *L;                         // n x n each
  double *V;                              // n x kmax
  double *gb, *cd;                        // nc (general limits): room, c . d
  double *S, *rhs, *mu;                   // kmax x kmax, kmax, kmax
  int* state;      // n: 0 free, 1 held at upper, -1 held at lower, 2 fixed
  R_xlen_t* F;     // n: the free components in the factor's order
  R_xlen_t* E;     // kmax: the general limits in the working set
  R_xlen_t nF, nE, kmax;
  double ridge;
  bool fresh;  // g, scale, w and w2 are those of the current f
};

// Number of general limits: the margin (index 0, unused without `a`) and
// the guard rows (1..M).
R_xlen_t general_count(const Problem& P) { return 1 + P.M; }

// Entry j of general limit e's normal (c . d <= room).
inline double gnormal(const Problem& P, R_xlen_t e, R_xlen_t j) {
  if (e == 0) return P.a[j];
  return -P.gz[(e - 1) + j * P.M];
}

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

// Q's entries between component j and the components F[0..m-1], into
// column j of Qm (and the diagonal entry): one pass over the rows.
void hessian_column(const Problem& P, Work& W, R_xlen_t j, R_xlen_t m) {
  const R_xlen_t N = P.N, n = P.n;
  const double* cj = P.z + j * N;
  for (R_xlen_t i = 0; i < N; i++) W.zd[i] = cj[i] * W.w2[i];
  R_xlen_t q = 0;
  // Four columns at a time.
  for (; q + 4 <= m; q += 4) {
    const double* c0 = P.z + W.F[q] * N;
    const double* c1 = P.z + W.F[q + 1] * N;
    const double* c2 = P.z + W.F[q + 2] * N;
    const double* c3 = P.z + W.F[q + 3] * N;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (R_xlen_t i = 0; i < N; i++) {
      const double v = W.zd[i];
      s0 += c0[i] * v;
      s1 += c1[i] * v;
      s2 += c2[i] * v;
      s3 += c3[i] * v;
    }
    W.Qm[W.F[q] + j * n] = s0;
    W.Qm[W.F[q + 1] + j * n] = s1;
    W.Qm[W.F[q + 2] + j * n] = s2;
    W.Qm[W.F[q + 3] + j * n] = s3;
  }
  for (; q < m; q++) {
    const double* c = P.z + W.F[q] * N;
    double s = 0.0;
    for (R_xlen_t i = 0; i < N; i++) s += c[i] * W.zd[i];
    W.Qm[W.F[q] + j * n] = s;
  }
  double s = 0.0;
  for (R_xlen_t i = 0; i < N; i++) s += cj[i] * W.zd[i];
  W.Qm[j + j * n] = s;
  for (q = 0; q < m; q++) W.Qm[j + W.F[q] * n] = W.Qm[W.F[q] + j * n];
}

// Q's block of the free components, all of it: their columns four at a
// time against the earlier ones.
void hessian_block(const Problem& P, Work& W) {
  const R_xlen_t m = W.nF;
  for (R_xlen_t q = 0; q < m; q++) hessian_column(P, W, W.F[q], q);
}

// L (m x m, leading dimension n): the factor of the free block plus the
// ridge, appended one component at a time. Position m gets component j.
void chol_append(Work& W, R_xlen_t n, R_xlen_t j) {
  const R_xlen_t m = W.nF;
  double* L = W.L;
  double ss = 0.0;
  for (R_xlen_t c = 0; c < m; c++) {
    double v = W.Qm[W.F[c] + j * n];
    for (R_xlen_t k = 0; k < c; k++) v -= L[m + k * n] * L[c + k * n];
    v /= L[c + c * n];
    L[m + c * n] = v;
    ss += v * v;
  }
  double dd = W.Qm[j + j * n] + W.ridge - ss;
  if (!(dd > W.ridge)) dd = W.ridge;
  L[m + m * n] = std::sqrt(dd);
  W.F[m] = j;
  W.nF = m + 1;
}

// Removes the free component at position q from F and from the factor:
// its row goes, and plane rotations of neighbouring columns restore the
// triangle.
void chol_delete(Work& W, R_xlen_t n, R_xlen_t q) {
  const R_xlen_t m = W.nF;
  double* L = W.L;
  for (R_xlen_t i = q; i + 1 < m; i++) {
    for (R_xlen_t k = 0; k <= i + 1; k++) L[i + k * n] = L[(i + 1) + k * n];
    W.F[i] = W.F[i + 1];
  }
  // Row i (from q on) now has an entry at column i + 1.
  for (R_xlen_t i = q; i + 1 < m; i++) {
    const double x = L[i + i * n], y = L[i + (i + 1) * n];
    const double rr = std::hypot(x, y);
    if (rr == 0) continue;
    const double c = x / rr, s = y / rr;
    for (R_xlen_t k = i; k + 1 < m; k++) {
      const double u = L[k + i * n], v = L[k + (i + 1) * n];
      L[k + i * n] = c * u + s * v;
      L[k + (i + 1) * n] = -s * u + c * v;
    }
    if (L[i + i * n] < 0)
      for (R_xlen_t k = i; k + 1 < m; k++) L[k + i * n] = -L[k + i * n];
  }
  W.nF = m - 1;
}

// x <- (L L')^{-1} x over the m free positions.
void chol_solve(const Work& W, R_xlen_t n, double* x) {
  const R_xlen_t m = W.nF;
  const double* L = W.L;
  for (R_xlen_t i = 0; i < m; i++) {
    double v = x[i];
    for (R_xlen_t k = 0; k < i; k++) v -= L[i + k * n] * x[k];
    x[i] = v / L[i + i * n];
  }
  for (R_xlen_t i = m - 1; i >= 0; i--) {
    double v = x[i];
    for (R_xlen_t k = i + 1; k < m; k++) v -= L[k + i * n] * x[k];
    x[i] = v / L[i + i * n];
  }
}

// Solves the k x k system A x = b in place by Gaussian elimination with
// partial pivoting; false when A is singular.
bool dense_solve(double* A, double* b, R_xlen_t k) {
  for (R_xlen_t c = 0; c < k; c++) {
    R_xlen_t piv = c;
    for (R_xlen_t r = c + 1; r < k; r++)
      if (std::fabs(A[r + c * k]) > std::fabs(A[piv + c * k])) piv = r;
    if (!(A[piv + c * k] != 0)) return false;
    if (piv != c) {
      for (R_xlen_t q = 0; q < k; q++) std::swap(A[c + q * k], A[piv + q * k]);
      std::swap(b[c], b[piv]);
    }
    for (R_xlen_t r = c + 1; r < k; r++) {
      const double l = A[r + c * k] / A[c + c * k];
      if (l == 0) continue;
      for (R_xlen_t q = c; q < k; q++) A[r + q * k] -= l * A[c + q * k];
      b[r] -= l * b[c];
    }
  }
  for (R_xlen_t c = k - 1; c >= 0; c--) {
    double s = b[c];
    for (R_xlen_t q = c + 1; q < k; q++) s -= A[c + q * k] * b[q];
    b[c] = s / A[c + c * k];
  }
  return true;
}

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

// (Q d)_j for every component j, through the table: Z' diag(w2) (Z d).
// Leaves Z d in zd and the products in out.
void hessian_times(const Problem& P, Work& W, const double* d, double* out) {
  const R_xlen_t N = P.N, n = P.n;
  for (R_xlen_t i = 0; i < N; i++) W.zd[i] = 0.0;
  for (R_xlen_t j = 0; j < n; j++) {
    const double dj = d[j];
    if (dj == 0) continue;
    const double* col = P.z + j * N;
    for (R_xlen_t i = 0; i < N; i++) W.zd[i] += col[i] * dj;
  }
  for (R_xlen_t i = 0; i < N; i++) W.zd[i] *= W.w2[i];
  for (R_xlen_t j = 0; j < n; j++) {
    const double* col = P.z + j * N;
    double s = 0.0;
    for (R_xlen_t i = 0; i < N; i++) s += col[i] * W.zd[i];
    out[j] = s + W.ridge * d[j];
  }
}

// The model step: maximises g . d - d'Qd/2 over the limits around f (room
// in bup, blo and gb), from d = 0 with the components held as W.state
// says and no general limit in the working set. Leaves d. False when a
// system was singular.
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

// The optimality (KKT) conditions at f, from their definition, apart from
// the iterations: with the gradient g of G, each component's scale
// (sum_i p_i |z_ij| / h_i) and what rounding in the HPRs may move g by, a
// component strictly inside its bounds has g_j equal to the pull of the
// active general limits (multipliers at least 0, by least squares on the
// free components), one on its upper bound a g_j at least that, one on
// its lower bound at most that, each within tol of its scale. Returns 0
// when they hold; 1 an HPR is not positive, 2 a guard row's, 3 a
// multiplier is negative, 4 a gradient is out of tolerance (component in
// *which).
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
    if (!(h[i] > 0)) return 1;
    W.w[i] = P.p[i] / h[i];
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
        W.S[e + e2 * k] = s;
      }
      for (R_xlen_t j = 0; j < n; j++)
        if (f[j] > P.lo[j] && f[j] < P.up[j]) b += gnormal(P, W.E[e], j) * g[j];
      W.rhs[e] = b;
      trace += W.S[e + e * k];
    }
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
