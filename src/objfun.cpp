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

SEXP objFun_optimalf(SEXP f, SEXP object, SEXP margin, SEXP equity,
                     SEXP constrFun, SEXP constrVal, SEXP env) {
  int nprot = 0;
  SEXP fraction_elt = kolv_element(object, KOLV_FRACTION);
  SEXP fraction = kolv_as_double(fraction_elt, &nprot);
  SEXP worstLoss = kolv_as_double(kolv_element(object, KOLV_WORSTLOSS), &nprot);
  SEXP fd = kolv_as_double(f, &nprot);
  const R_xlen_t n = Rf_xlength(fd);
  if (n > Rf_xlength(fraction))
    Rf_error("f has %lld entries, but fraction has only %lld", (long long)n,
             (long long)Rf_xlength(fraction));
  const double* fv = REAL(fd);
  double* fr = REAL(fraction);
  for (R_xlen_t k = 0; k < n; k++) fr[k] = fv[k];

  // When fraction is stored as doubles, `fraction` is the object's own
  // vector and now holds the candidate. Otherwise it is a converted copy:
  // the candidate is evaluated through a shallow copy of the object whose
  // element 2 is that copy, and the caller's object stays as it was.
  SEXP target = object;
  if (fraction != fraction_elt) {
    target = PROTECT(Rf_shallow_duplicate(object));
    nprot++;
    SET_VECTOR_ELT(target, KOLV_FRACTION, fraction);
  }

  SEXP gval = PROTECT(ghpr(target));
  nprot++;
  const double g = Rf_asReal(gval);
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
