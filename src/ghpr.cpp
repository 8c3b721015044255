// ghpr: the probability-weighted geometric mean of the combined HPRs of all
// outcome rows in their stored order.
#include "kolv.h"

double ghpr_of(const double* h, const double* prob, R_xlen_t n) {
  double product = 1.0, psum = 0.0;
  for (R_xlen_t i = 0; i < n; i++) {
    product = product * std::pow(h[i], prob[i]);
    psum = psum + prob[i];
  }
  return std::pow(product, 1 / psum);
}

SEXP ghpr(SEXP object) {
  kolv_check_class(object);
  int nprot = 0;
  SEXP prob = kolv_as_double(kolv_element(object, KOLV_PROB), &nprot);
  SEXP table = PROTECT(hpr(object, Rf_ScalarLogical(1), R_NilValue));
  nprot++;
  const R_xlen_t n = Rf_nrows(table);
  if (Rf_xlength(prob) < n)
    Rf_error("prob has %lld entries, but outcomes has %lld rows",
             (long long)Rf_xlength(prob), (long long)n);
  const double g = ghpr_of(REAL(table), REAL(prob), n);
  UNPROTECT(nprot);
  return Rf_ScalarReal(g);
}
