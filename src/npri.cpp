// nPri: decodes an index into a tuple with repetition or a permutation.
#include "kolv.h"

SEXP nPri(SEXP n, SEXP r, SEXP i, SEXP replace) {
  Rf_error("nPri is not built yet");
  return R_NilValue;
}
