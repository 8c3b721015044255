// The portfolio object: a list of five positional elements (outcomes, prob,
// fraction, worstLoss, adjust) whose class includes "kolv".
#include "kolv.h"

// Indexed by element position, so the order here must match the positions that callers pass.
static const char* const element_names[KOLV_N_ELEMENTS] = {
    "outcomes", "prob", "fraction", "worstLoss", "adjust"};

void kolv_check_class(SEXP object) {
  if (!Rf_inherits(object, "kolv")) Rf_error("not a 'kolv' object");
}

// The whole length is checked whatever the position: a list of four elements is refused even when
// the first is asked for. The position itself is not checked and must be 0..4.
SEXP kolv_element(SEXP object, int position) {
  const R_xlen_t n = Rf_xlength(object);
  if (n < KOLV_N_ELEMENTS)
    Rf_error("the portfolio object has %lld elements, but it needs 5 "
             "(outcomes, prob, fraction, worstLoss, adjust) to read %s",
             (long long)n, element_names[position]);
  // A value that is not a list fails in the interpreter's own access.
  return VECTOR_ELT(object, position);
}

// Adds one protection and counts it in *nprot, which the caller must pass to UNPROTECT. A vector
// that is already double comes back as itself, not as a copy, so writing to the result would
// change the caller's object.
SEXP kolv_as_double(SEXP x, int* nprot) {
  SEXP v = PROTECT(Rf_coerceVector(x, REALSXP));
  ++*nprot;
  return v;
}

void kolv_check_adjust(SEXP adjust) {
  if (Rf_xlength(adjust) < 3)
    Rf_error("adjust has %lld entries, but 3 are needed (two exponents and "
             "the target)",
             (long long)Rf_xlength(adjust));
}

static void check_per_component(SEXP v, const char* name, int nc) {
  if (Rf_xlength(v) < nc)
    Rf_error("%s has %lld entries, but outcomes has %d columns", name,
             (long long)Rf_xlength(v), nc);
}

// The pointers stored in `in` point into the four vectors protected here, so they hold only until
// the caller unprotects them.
void kolv_hpr_inputs(SEXP object, HprInputs* in, int* nprot) {
  SEXP outcomes = kolv_as_double(kolv_element(object, KOLV_OUTCOMES), nprot);
  SEXP fraction = kolv_as_double(kolv_element(object, KOLV_FRACTION), nprot);
  SEXP worstLoss = kolv_as_double(kolv_element(object, KOLV_WORSTLOSS), nprot);
  SEXP adjust = kolv_as_double(kolv_element(object, KOLV_ADJUST), nprot);
  const int nr = Rf_nrows(outcomes), nc = Rf_ncols(outcomes);
  // Multiplied as doubles because the int product can overflow: 50000 by 50000 is 2.5e9, above
  // INT_MAX.
  if ((double)nr * (double)nc > (double)Rf_xlength(outcomes))
    Rf_error("outcomes has %lld entries, fewer than its %d rows by %d columns",
             (long long)Rf_xlength(outcomes), nr, nc);
  check_per_component(fraction, "fraction", nc);
  check_per_component(worstLoss, "worstLoss", nc);
  kolv_check_adjust(adjust);
  in->outcomes = REAL(outcomes);
  in->nr = nr;
  in->nc = nc;
  in->fraction = REAL(fraction);
  in->worstLoss = REAL(worstLoss);
  in->adjust = REAL(adjust);
}
