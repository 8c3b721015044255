// The failure rule of a path over a horizon, in one place for every unit
// that judges whether a path has fallen to the loss level: probRD's
// evaluator and its kernels, and the row samplers (sampler_counts.cpp).
//
// A path starts at v = 1. At every step, v is first capped at 1 when the
// loss is measured from the running peak (a NaN stays), then multiplied by
// the step's HPR: v is then the equity after the step divided by the
// highest equity before it (the start counting as 1), or, from the start,
// the plain equity. The path has fallen at the first step whose v is at or
// below the fail level 1 - lossLevel; a NaN v never falls, and a NaN level
// fails no path. Once fallen, a path stays fallen.
#ifndef KOLV_FAILURE_H
#define KOLV_FAILURE_H

#include "lanes.h"

// The equity level at or below which a path has fallen: 1 - lossLevel.
inline double kolv_fail_level(double loss_level) { return 1 - loss_level; }

// v > 1 ? 1 : v, without a branch; a NaN v stays.
inline double kolv_fail_cap(double v) {
#ifdef __SSE2__
  return _mm_cvtsd_f64(_mm_min_sd(_mm_set_sd(1.0), _mm_set_sd(v)));
#else
  return v > 1 ? 1.0 : v;
#endif
}

// v carried over one step of HPR S.
template <bool FROM_START>
inline double kolv_fail_carry(double v, double S) {
  return (FROM_START ? v : kolv_fail_cap(v)) * S;
}

// Whether a path at v has fallen to `level`.
inline bool kolv_fallen(double level, double v) { return level >= v; }

// The failure search carried over step m of a path of H steps: v carried,
// and the step at which the path has fallen (H while it has not). Once a
// path has fallen its step stays; v may go on, unread.
template <bool FROM_START>
inline int kolv_fail_step(double& v, int failed, double level, int H, int m,
                          double S) {
  v = kolv_fail_carry<FROM_START>(v, S);
  return (failed == H && kolv_fallen(level, v)) ? m : failed;
}

// kolv_fail_step for two paths in the lanes of v, with fm their lane mask
// of having fallen (level2: the level in both lanes); returns the
// probabilities pr of the step where the path has fallen by then, +0.0
// elsewhere.
template <bool FROM_START>
inline __attribute__((always_inline)) kolv_v2d kolv_fail_step_lanes(
    kolv_v2d& v, kolv_v2d& fm, kolv_v2d S, kolv_v2d pr, kolv_v2d one,
    kolv_v2d level2) {
  if (!FROM_START) v = kolv_min(one, v);
  v = v * S;
  fm = kolv_or(fm, kolv_le(v, level2));
  return kolv_and(fm, pr);
}

#endif
