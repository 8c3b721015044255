// ghpr: the probability-weighted geometric mean of the combined HPRs of all
// outcome rows in their stored order.
#include "kolv.h"

// Dividing by psum in the exponent means the weights need not sum to 1: HPRs 2 and 8 with weights
// 1 and 1 give 16^(1/2) = 4.
double ghpr_of(const double* h, const double* prob, R_xlen_t n) {
  double product = 1.0, psum = 0.0;
  for (R_xlen_t i = 0; i < n; i++) {
    product = product * std::pow(h[i], prob[i]);
    psum = psum + prob[i];
  }
  return std::pow(product, 1 / psum);
}

double kolv_ghpr_of_object(SEXP object, int* nprot) {
  kolv_check_class(object);
  SEXP prob = kolv_as_double(kolv_element(object, KOLV_PROB), nprot);
  HprInputs in;
  kolv_hpr_inputs(object, &in, nprot);
  const R_xlen_t n = in.nr;
  // A longer prob passes; only its first n entries are read.
  if (Rf_xlength(prob) < n)
    Rf_error("prob has %lld entries, but outcomes has %lld rows",
             (long long)Rf_xlength(prob), (long long)n);
  int* order = (int*)R_alloc(n, sizeof(int));
  for (R_xlen_t k = 0; k < n; k++) order[k] = (int)k;
  double* table = (double*)R_alloc(n, sizeof(double));
  // Equity carries over from row to row, so once it reaches 0 or less every later row's HPR is 0.
  hpr_fill(in, order, n, true, 1, table);
  return ghpr_of(table, REAL(prob), n);
}

SEXP ghpr(SEXP object) {
  int nprot = 0;
  const double g = kolv_ghpr_of_object(object, &nprot);
  // g is a plain double, so nothing needs protection any more.
  UNPROTECT(nprot);
  return Rf_ScalarReal(g);
}
