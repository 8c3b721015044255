// objFun_optimalf: the objective a minimiser uses to find the best
// fractions: minus the geometric mean HPR of the candidate, or +Inf when
// the candidate is unacceptable.
#include "kolv.h"

// Sum over k of (f[k] * margin[k]) / (-worstLoss[k]), in order from 0.0.
static double margin_sum(const double* f, const double* margin,
                         const double* worstLoss, R_xlen_t n) {
  double s = 0.0;
  for (R_xlen_t k = 0; k < n; k++) s = s + (f[k] * margin[k]) / (-worstLoss[k]);
  return s;
}

static void check_covers(SEXP v, const char* name, R_xlen_t n) {
  if (Rf_xlength(v) < n)
    Rf_error("%s has %lld entries, but f has %lld", name,
             (long long)Rf_xlength(v), (long long)n);
}

// A fresh double vector with the values and attributes of `x`, protected at
// once. The values are read through R's region access, so a compact or
// other alternative representation is neither expanded nor altered.
static SEXP plain_double_copy(SEXP x, int* nprot) {
  const R_xlen_t len = Rf_xlength(x);
  SEXP copy = PROTECT(Rf_allocVector(REALSXP, len));
  ++*nprot;
  if (len > 0) REAL_GET_REGION(x, 0, len, REAL(copy));
  DUPLICATE_ATTRIB(copy, x);
  return copy;
}

SEXP objFun_optimalf(SEXP f, SEXP object, SEXP margin, SEXP equity,
                     SEXP constrFun, SEXP constrVal, SEXP env) {
  // A value that is not a portfolio is refused before anything is written.
  kolv_check_class(object);
  int nprot = 0;
  SEXP fraction_elt = kolv_element(object, KOLV_FRACTION);
  SEXP fraction = kolv_as_double(fraction_elt, &nprot);
  SEXP worstLoss = kolv_as_double(kolv_element(object, KOLV_WORSTLOSS), &nprot);
  SEXP fd = kolv_as_double(f, &nprot);
  const R_xlen_t n = Rf_xlength(fd);
  if (n > Rf_xlength(fraction))
    Rf_error("f has %lld entries, but fraction has only %lld", (long long)n,
             (long long)Rf_xlength(fraction));

  // Where the candidate goes, and the object it is evaluated through.
  //  - fraction stored as doubles in a plain vector that only the object
  //    references: written in place. R's reference count of the vector
  //    tells: 1 is the object's list alone. The count errs on the safe side
  //    (the list that structure() copies still counts), so such an object
  //    gets its own copy at the first call and is written in place after.
  //    Whatever holds the object's list itself sees the candidate too.
  //  - stored as doubles, but shared with another R value (a variable, a
  //    constant of the caller's code, another list) or in an alternative
  //    representation (a compact sequence): the object's element 2 gets a
  //    fresh copy first, so the object sees the candidate and nothing else
  //    changes.
  //  - stored as another type: written into a converted plain copy, and the
  //    candidate is evaluated through a shallow copy of the object whose
  //    element 2 is that copy; the caller's object stays as it was.
  SEXP target = object;
  if (fraction == fraction_elt) {
    if (ALTREP(fraction) || MAYBE_SHARED(fraction)) {
      fraction = plain_double_copy(fraction, &nprot);
      SET_VECTOR_ELT(object, KOLV_FRACTION, fraction);
    }
  } else {
    if (ALTREP(fraction)) fraction = plain_double_copy(fraction, &nprot);
    target = PROTECT(Rf_shallow_duplicate(object));
    nprot++;
    SET_VECTOR_ELT(target, KOLV_FRACTION, fraction);
  }
  const double* fv = REAL_RO(fd);
  double* fr = REAL(fraction);
  for (R_xlen_t k = 0; k < n; k++) fr[k] = fv[k];

  const double g = kolv_ghpr_of_object(target, &nprot);
  if (!(g > 1)) {
    UNPROTECT(nprot);
    return Rf_ScalarReal(R_PosInf);
  }
  double value = -g;

  if (!Rf_isNull(margin) && !Rf_isNull(equity)) {
    SEXP md = kolv_as_double(margin, &nprot);
    check_covers(md, "margin", n);
    check_covers(worstLoss, "worstLoss", n);
    const double e = Rf_asReal(equity);
    const double s = margin_sum(fv, REAL(md), REAL(worstLoss), n);
    if (s * e > e) value = R_PosInf;
  }

  if (!Rf_isNull(constrFun)) {
    if (!Rf_isFunction(constrFun)) Rf_error("constrFun is not a function");
    SEXP call = PROTECT(Rf_lang3(constrFun, target, R_DotsSymbol));
    nprot++;
    SEXP cv = PROTECT(Rf_eval(call, env));
    nprot++;
    const double c = Rf_asReal(cv);
    const double lim = Rf_asReal(constrVal);
    if (c >= lim) value = R_PosInf;
  }
  UNPROTECT(nprot);
  return Rf_ScalarReal(value);
}
