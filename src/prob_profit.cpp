// prob_profit: over a range of paths, the probability mass of those whose
// final equity reaches the profit target, beside the mass of all of them.
#include "kolv.h"

SEXP prob_profit(SEXP beg, SEXP end, SEXP object, SEXP horizon, SEXP sample) {
  int nprot = 0;
  SEXP prob = kolv_as_double(kolv_element(object, KOLV_PROB), &nprot);
  SEXP adjust = kolv_as_double(kolv_element(object, KOLV_ADJUST), &nprot);
  const double b = Rf_asReal(beg), e = Rf_asReal(end), s = Rf_asReal(sample);
  const int H = Rf_asInteger(horizon);

  SEXP result = PROTECT(Rf_allocVector(REALSXP, 2));
  nprot++;
  WalkSpec ws;
  walk_prepare(object, prob, adjust, H, b, e, s, &ws, &nprot);
  if (Rf_xlength(adjust) < 3)
    Rf_error("adjust has %lld entries, but the target is its third",
             (long long)Rf_xlength(adjust));

  ProfitEval ev;
  ev.target = REAL(adjust)[2] + 1;
  ev.hit = 0.0;
  ev.total = 0.0;
  walk_paths(ws, ev);

  REAL(result)[0] = ev.hit;
  REAL(result)[1] = ev.total;
  UNPROTECT(nprot);
  return result;
}
