// probRD: per step, over a range of paths, the probability mass of those
// that have fallen to the loss level (from the start or from the running
// peak), beside the mass of all of them.
#include "kolv.h"

SEXP probRD(SEXP beg, SEXP end, SEXP lossLevel, SEXP object, SEXP horizon,
            SEXP sample, SEXP fromStart) {
  int nprot = 0;
  SEXP prob = kolv_as_double(kolv_element(object, KOLV_PROB), &nprot);
  SEXP adjust = kolv_as_double(kolv_element(object, KOLV_ADJUST), &nprot);
  const double b = Rf_asReal(beg), e = Rf_asReal(end), s = Rf_asReal(sample);
  const double floor = 1 - Rf_asReal(lossLevel);
  const int H = Rf_asInteger(horizon);
  const int from_start = Rf_asInteger(fromStart);

  SEXP fail = PROTECT(Rf_allocVector(REALSXP, H));
  nprot++;
  SEXP sum = PROTECT(Rf_allocVector(REALSXP, H));
  nprot++;
  double* fv = REAL(fail);
  double* sv = REAL(sum);
  for (int k = 0; k < H; k++) fv[k] = sv[k] = 0;
  WalkSpec ws;
  walk_prepare(object, prob, adjust, H, b, e, s, &ws, &nprot);

  DrawdownEval ev;
  ev.floor = floor;
  ev.fromStart = from_start != 0;
  ev.H = H;
  ev.prob = ws.prob;
  ev.fail = fv;
  ev.sum = sv;
  ev.wide = kolv_use_avx2();
  walk_paths(ws, ev);

  const char* names[] = {"fail", "sum", ""};
  SEXP result = PROTECT(Rf_mkNamed(VECSXP, names));
  nprot++;
  SET_VECTOR_ELT(result, 0, fail);
  SET_VECTOR_ELT(result, 1, sum);
  UNPROTECT(nprot);
  return result;
}
