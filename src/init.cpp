// Registration of the entry points with R, each with its argument count, so
// that R refuses a call with the wrong number of arguments before the
// library sees it: the six of the engine's contract, then the twelve
// internal ones (kolv.h). Lookup by name stays on: callers of
// .Call("name", ...) keep working, the internal ones' too, although only
// the six are exported.
#include "kolv.h"

#include <R_ext/Rdynload.h>

static const R_CallMethodDef call_methods[] = {
    {"hpr", (DL_FUNC)&hpr, 3},
    {"ghpr", (DL_FUNC)&ghpr, 1},
    {"objFun_optimalf", (DL_FUNC)&objFun_optimalf, 7},
    {"nPri", (DL_FUNC)&nPri, 4},
    {"prob_profit", (DL_FUNC)&prob_profit, 5},
    {"probRD", (DL_FUNC)&probRD, 7},
    {"kolv_sample_paths", (DL_FUNC)&kolv_sample_paths, 5},
    {"kolv_sample_paths_block", (DL_FUNC)&kolv_sample_paths_block, 7},
    {"kolv_sample_blocks", (DL_FUNC)&kolv_sample_blocks, 8},
    {"kolv_sample_equity", (DL_FUNC)&kolv_sample_equity, 7},
    {"kolv_sample_equity_block", (DL_FUNC)&kolv_sample_equity_block, 9},
    {"kolv_probrd_chunks", (DL_FUNC)&kolv_probrd_chunks, 7},
    {"kolv_profit_chunks", (DL_FUNC)&kolv_profit_chunks, 5},
    {"kolv_thread_limits", (DL_FUNC)&kolv_thread_limits, 0},
    {"kolv_concave_solve", (DL_FUNC)&kolv_concave_solve, 8},
    {"kolv_refits", (DL_FUNC)&kolv_refits, 8},
    {"kolv_shrink_scale", (DL_FUNC)&kolv_shrink_scale, 5},
    {"kolv_resample_counts", (DL_FUNC)&kolv_resample_counts, 3},
    {NULL, NULL, 0}};

extern "C" attribute_visible void R_init_Kolv(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, TRUE);
  R_forceSymbols(dll, FALSE);
}
