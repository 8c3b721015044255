// The range of a call of the path walk (walk.h) and how the walk paces it:
// the most paths and step HPRs of a run and of a sampled batch, the
// horizons and path counts walked one path at a time, the first counter
// and count of the range (walk_range, walk.cpp) and the counters at which
// the walk checks for an interrupt.
#ifndef KOLV_WALK_RANGE_H
#define KOLV_WALK_RANGE_H

#include "walk_contract.h"

// Most paths a run holds, and most doubles of per-path step HPRs it buffers.
constexpr int KOLV_RUN_PATHS = 10000;
constexpr double KOLV_RUN_DOUBLES = 1 << 20;

// Most steps (paths times horizon) of a sampled batch, with the fixed table
// and with the per-path source.
constexpr double KOLV_SAMPLED_STEPS = 1 << 15;
constexpr double KOLV_SAMPLED_PP_STEPS = 1 << 16;
constexpr int KOLV_SAMPLED_PP_PATHS = 1024;

// Horizons above KOLV_LONG_STEPS walk one path at a time with no per-step
// buffers (Walker::walk_long), so that the scratch of a call stays bounded
// whatever the horizon: up to it the per-step buffers of the runs and
// batches (step HPRs, step probabilities, the products over the high
// steps, sampled digits and the powers of B) take at most about 28 bytes
// a step, 28 MiB.
constexpr int KOLV_LONG_STEPS = 1 << 20;
// Calls of at most KOLV_FEW_PATHS paths take them one at a time as well:
// for so few, the table and the run buffers cost more than they save.
constexpr long long KOLV_FEW_PATHS = 3;
// Powers of B that sampled numbers of a long path are decoded with: for
// B >= 2, pow(B, m) overflows to +Inf from m = 1024 on, so every finite
// number has digit trunc(fmod(x / Inf, B)) = 0 there; for B = 1 every
// digit is that of step 0.
constexpr int KOLV_LONG_POWERS = 1100;

// The range of a call: the first counter and the number of paths. Raises
// the walk's errors for a range it cannot count, and warns when sampled
// numbers are too large to be whole (walk.cpp).
struct WalkRange {
  long long first;
  long long count;
  bool sampling;
};
WalkRange walk_range(const WalkSpec& ws);

// The interrupt check comes at every counter c with c mod 10000 = 999, the
// remainder taken as non-negative: for c >= 0 that is c % 10000 == 999, and
// negative counters (sampled ranges may start below 0) are checked once
// every 10,000 paths as well.
inline long long walk_check_phase(long long c) {
  const long long r = c % 10000;
  return r < 0 ? r + 10000 : r;
}
inline bool walk_interrupt_due(long long c) { return walk_check_phase(c) == 999; }
// Paths to visit before counter c reaches the next interrupt check, c
// itself included.
inline long long walk_until_check(long long c) {
  const long long r = walk_check_phase(c);
  return r < 999 ? 999 - r : 10999 - r;
}
// Whether counters c..c+count-1 hold an interrupt check.
inline bool walk_check_within(long long c, long long count) {
  return walk_interrupt_due(c) || walk_until_check(c) < count;
}

#endif
