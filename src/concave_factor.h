// The concave solver's linear algebra on the free block (concave.h): the
// columns of Q = Z' diag(w2) Z it needs, the Cholesky factor of the free
// block and its updates by one component, the products with Q, and the
// dense solve of the general limits' small systems. Inline, as the solver's
// phases call them in their inner loops.
#ifndef KOLV_CONCAVE_FACTOR_H
#define KOLV_CONCAVE_FACTOR_H

#include <cmath>
#include <utility>

#include "concave.h"

namespace kolv_concave {

// Q's entries between component j and the components F[0..m-1], into
// column j of Qm (and the diagonal entry): one pass over the rows.
inline void hessian_column(const Problem& P, Work& W, R_xlen_t j, R_xlen_t m) {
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
inline void hessian_block(const Problem& P, Work& W) {
  const R_xlen_t m = W.nF;
  for (R_xlen_t q = 0; q < m; q++) hessian_column(P, W, W.F[q], q);
}

// L (m x m, leading dimension n): the factor of the free block plus the
// ridge, appended one component at a time. Position m gets component j.
inline void chol_append(Work& W, R_xlen_t n, R_xlen_t j) {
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
inline void chol_delete(Work& W, R_xlen_t n, R_xlen_t q) {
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
inline void chol_solve(const Work& W, R_xlen_t n, double* x) {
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
inline bool dense_solve(double* A, double* b, R_xlen_t k) {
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

// (Q d)_j for every component j, through the table: Z' diag(w2) (Z d).
// Leaves Z d in zd and the products in out.
inline void hessian_times(const Problem& P, Work& W, const double* d, double* out) {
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

}  // namespace kolv_concave

#endif
