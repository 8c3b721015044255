// The per-path HPR source of the path walk: the step HPRs of a path from
// the recurrence of hpr, with the leverage multiplier (walk.cpp holds its
// batches and set-up).
#ifndef KOLV_PATH_HPR_H
#define KOLV_PATH_HPR_H

#include <cstddef>

#include "kolv.h"
#include "walk_contract.h"

// Step HPRs of the per-path source: the recurrence of hpr for one row order.
constexpr size_t KOLV_LOCAL_COEF = 64;
struct PathHpr {
  Leverage lv;
  const double* coef;  // coef[row * nc + j] = (fraction[j] * outcome) / -worstLoss[j]
  int nc;
  // coef itself when it has at most KOLV_LOCAL_COEF entries (a call of a
  // few paths then allocates nothing for it).
  double local[KOLV_LOCAL_COEF];

  // One step on `row` with the multiplier `mult` for the current equity,
  // which must be above 0; updates equity and returns the combined HPR.
  // NC > 0 fixes the number of components at compile time.
  template <int NC = 0>
  double step(int row, double mult, double& equity) const {
    const int n = NC > 0 ? NC : nc;
    const double* c = coef + (std::ptrdiff_t)row * n;
    return kolv_step_end(kolv_step_sum<NC>(c, n, mult), equity);
  }
  // One step with the multiplier formed from the equity, as hpr does. At
  // equity exactly 1 the multiplier is pow(1, e) = 1 for every e (NaN
  // included), with no call.
  template <int NC = 0>
  double step(int row, double& equity) const {
    if (equity <= 0) return 0;
    if (equity == 1) return step<NC>(row, 1.0, equity);
    return step<NC>(row, kolv_multiplier(lv, equity), equity);
  }
  // The step HPRs of `count` whole paths from equity 1, path i on the rows
  // d[i * H ..] into out + i * H (walk.cpp). With `share`, paths that
  // share their first digits share those steps, which are formed once, and
  // the pows saved per path are returned; otherwise the paths are
  // formed step by step across the batch. `scratch` holds
  // paths_scratch(count) bytes, 16-byte aligned.
  double paths(const int* d, int H, int count, bool share, char* scratch,
               double* out) const;
  static size_t paths_scratch(int count) { return (size_t)count * 48 + 32; }
  double multiplier(double equity) const {
    return equity <= 0 ? 1.0 : kolv_multiplier(lv, equity);
  }
};

// Where the first path is visited: for the per-path source the class test
// and conversions of the hpr call that the first path would make (counted
// in *nprot) and the coefficients of `src`; for both sources the check of
// the rows a path can take.
void walk_first_path(const WalkSpec& ws, PathHpr* src, int* nprot);

#endif
