// prob_profit: probability mass of the paths that reach the profit target.
#include "kolv.h"

SEXP prob_profit(SEXP beg, SEXP end, SEXP object, SEXP horizon, SEXP sample) {
  Rf_error("prob_profit is not built yet");
  return R_NilValue;
}
