// probRD: per-step probability mass of the paths that fall to a loss level.
#include "kolv.h"

SEXP probRD(SEXP beg, SEXP end, SEXP lossLevel, SEXP object, SEXP horizon,
            SEXP sample, SEXP fromStart) {
  Rf_error("probRD is not built yet");
  return R_NilValue;
}
