// kolv_resample_counts: the weight (count) of every row in each of n
// resamples of a table of N rows, an N x n integer matrix, drawn from R's
// generator. `cum` holds the rows' cumulative probabilities (cum[N - 1]
// their total). Resample k takes N uniforms u, one per step, each drawing
// the first row i with u * total < cum[i]; with `block` (the mean block
// length, or NULL for independent draws) it then takes N uniforms v, one
// per step: step s > 0 starts a new block at its own drawn row when
// v < 1 / block, and otherwise takes the row after the step before (the
// first after the last).
#include "kolv.h"

#include <climits>

namespace {

// The first row i with v < cum[i] (the last row of positive probability
// when v reaches the total through rounding). guide[g] is a row at or
// near the first one for the values in the g-th of N equal parts of
// [0, total): the scan from there, back then forth, finds the row whatever
// the rounding of the part.
R_xlen_t draw_row(const double* cum, const R_xlen_t* guide, R_xlen_t N, double total,
                  double v) {
  R_xlen_t g = (R_xlen_t)(v / total * N);
  if (g >= N) g = N - 1;
  if (g < 0) g = 0;
  R_xlen_t i = guide[g];
  while (i > 0 && v < cum[i - 1]) i--;
  while (i < N && !(v < cum[i])) i++;
  if (i < N) return i;
  i = N - 1;
  while (i > 0 && !(cum[i] > cum[i - 1])) i--;
  return i;
}

void fill_guide(const double* cum, R_xlen_t N, double total, R_xlen_t* guide) {
  R_xlen_t i = 0;
  for (R_xlen_t g = 0; g < N; g++) {
    const double at = total * ((double)g / (double)N);
    while (i < N - 1 && !(at < cum[i])) i++;
    guide[g] = i;
  }
}

}  // namespace

SEXP kolv_resample_counts(SEXP cum, SEXP n, SEXP block) {
  if (!Rf_isReal(cum) || Rf_xlength(cum) < 1 || Rf_xlength(cum) > INT_MAX)
    Rf_error("kolv_resample_counts needs the cumulative probabilities as doubles");
  const R_xlen_t N = Rf_xlength(cum);
  const double nd = Rf_asReal(n);
  if (!(nd >= 1 && nd <= INT_MAX) || (double)N * nd > 4e9)
    Rf_error("kolv_resample_counts: the number of resamples is out of range");
  const R_xlen_t m = (R_xlen_t)nd;
  const bool blocks = !Rf_isNull(block);
  const double b = blocks ? Rf_asReal(block) : 1;
  if (blocks && !(b >= 1))
    Rf_error("kolv_resample_counts: the mean block length must be at least 1");
  const double* c = REAL(cum);
  const double total = c[N - 1];
  if (!(total > 0 && total < INFINITY))
    Rf_error("kolv_resample_counts: the probabilities' total must be positive and finite");
  int nprot = 0;
  SEXP res = PROTECT(Rf_allocMatrix(INTSXP, (int)N, (int)m));
  nprot++;
  int* out = INTEGER(res);
  R_xlen_t* rows = (R_xlen_t*)R_alloc(N, sizeof(R_xlen_t));
  R_xlen_t* guide = (R_xlen_t*)R_alloc(N, sizeof(R_xlen_t));
  fill_guide(c, N, total, guide);
  GetRNGstate();
  for (R_xlen_t k = 0; k < m; k++) {
    if (k % 64 == 63) {
      PutRNGstate();
      R_CheckUserInterrupt();
      GetRNGstate();
    }
    int* col = out + k * N;
    for (R_xlen_t i = 0; i < N; i++) col[i] = 0;
    for (R_xlen_t s = 0; s < N; s++) rows[s] = draw_row(c, guide, N, total, unif_rand() * total);
    if (blocks)
      for (R_xlen_t s = 0; s < N; s++) {
        const double v = unif_rand();
        if (s > 0 && !(v < 1 / b)) rows[s] = rows[s - 1] + 1 == N ? 0 : rows[s - 1] + 1;
      }
    for (R_xlen_t s = 0; s < N; s++) col[rows[s]]++;
  }
  PutRNGstate();
  UNPROTECT(nprot);
  return res;
}
