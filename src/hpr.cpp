// hpr: the holding-period return of every step of a row order, combined or
// per component, with the running equity and the leverage multiplier.
#include "kolv.h"

void hpr_fill(const HprInputs& in, const int* order, R_xlen_t n, bool combined,
              int ncol, double* out) {
  const Leverage lv = kolv_leverage(in.adjust);
  const R_xlen_t nr = in.nr;
  const int nc = in.nc;
  double equity = 1.0, mult = 1.0;
  for (R_xlen_t s = 0; s < n; s++) {
    if (equity <= 0) {
      // Ruined: this step and every later one yield 0.
      if (combined) {
        if (ncol > 0) out[s] = 0;
      } else {
        for (int j = 0; j < nc; j++) out[s + j * n] = 0;
      }
      continue;
    }
    if (lv.active) mult = kolv_multiplier(lv, equity);
    const R_xlen_t row = order[s];
    double sum = 0.0;
    for (int j = 0; j < nc; j++) {
      const double term =
          ((in.fraction[j] * in.outcomes[row + j * nr]) / (-in.worstLoss[j])) *
          mult;
      if (!combined) out[s + j * n] = term + 1;
      sum = sum + term;
    }
    if (combined && ncol > 0) {
      const double v = 1 + sum;
      out[s] = v < 0 ? 0 : v;
    }
    equity = equity + sum * equity;  // the unfloored sum
  }
  // A `portfolio` other than 0 or 1 asks for the combined values in a
  // matrix of nc columns: only the first column has a meaning, the others
  // hold NA.
  if (combined)
    for (R_xlen_t k = n; k < n * ncol; k++) out[k] = NA_REAL;
}

// Checks every entry of the integer vector `ord` (n entries) a region at a
// time, so that a compact sequence is never expanded: the first entry out of
// range stops the check before anything is allocated for it.
static void check_order(SEXP ord, R_xlen_t n, int nr) {
  int buf[1024];
  for (R_xlen_t s = 0; s < n;) {
    const R_xlen_t want = n - s < 1024 ? n - s : 1024;
    const R_xlen_t got = INTEGER_GET_REGION(ord, s, want, buf);
    if (got <= 0) Rf_error("order could not be read at entry %lld", (long long)s + 1);
    for (R_xlen_t k = 0; k < got; k++) {
      const int row = buf[k];
      if (row == NA_INTEGER)
        Rf_error("order entry NA is outside the %d outcome rows", nr);
      if (row < 0 || row >= nr)
        Rf_error("order entry %d is outside the %d outcome rows", row, nr);
    }
    s += got;
  }
}

SEXP hpr(SEXP object, SEXP portfolio, SEXP order) {
  kolv_check_class(object);
  int nprot = 0;
  HprInputs in;
  kolv_hpr_inputs(object, &in, &nprot);

  SEXP ord;
  if (Rf_isNull(order)) {
    ord = PROTECT(Rf_allocVector(INTSXP, in.nr));
    nprot++;
    int* o = INTEGER(ord);
    for (int k = 0; k < in.nr; k++) o[k] = k;
  } else {
    ord = PROTECT(Rf_coerceVector(order, INTSXP));
    nprot++;
  }
  const int pf = Rf_asInteger(portfolio);
  const R_xlen_t n = Rf_nrows(ord);
  if (!Rf_isNull(order)) {
    // A matrix with a zero extent has rows but no entries to read.
    if (Rf_xlength(ord) < n)
      Rf_error("order has %lld entries, fewer than its %lld rows",
               (long long)Rf_xlength(ord), (long long)n);
    check_order(ord, n, in.nr);
  }

  const int ncol = pf == 1 ? 1 : in.nc;
  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, (int)n, ncol));
  nprot++;
  hpr_fill(in, INTEGER(ord), n, pf != 0, ncol, REAL(result));
  UNPROTECT(nprot);
  return result;
}
