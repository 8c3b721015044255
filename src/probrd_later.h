// The later-step cache of probRD's evaluator: the sums of the later
// steps of the bounds runs (the steps past the low table, whose rows a
// run's paths share) when the low sums are taken as blocks.
//
// Step k+j (j < H-k-1) adds, over a run, addends that depend only on the
// rows of steps 0..k+j, so the same block of addends comes back every
// B^(j+1) runs: the lowest `cached` later steps take a whole run's
// block of each of their two sums from a cache of slots, one per row
// combination of steps k..k+j (the low digits of the run's number
// high = path number / B^k; LaterSlot). The top later steps (at most
// KOLV_BLOCK_TOP) take their blocks per run. A run over part of the table
// (where the range starts or ends inside a pass, or in a table of more
// entries than a run holds) adds its cached sums one path at a time.
#ifndef KOLV_PROBRD_LATER_H
#define KOLV_PROBRD_LATER_H

#include "probrd.h"
#include "probrd_low_sums.h"
#include "sums.h"

struct Scratch;

// One slot of the cache: for one row combination of the steps k..k+j past
// the table, the blocks of step k+j's two sums (for each, the E of the grid
// its block was made on, -1 while none is; the limit, sums.h, of the sums
// that take it there; its Q), then the step's failure bound and the
// quotient and the largest quotient behind its guess (fail_bound.h; NaN
// until first needed).
struct LaterSlot {
  double sum_E, sum_limit, sum_Q;
  double fail_E, fail_limit, fail_Q;
  double bound, guess_x, guess;
};

struct DrawdownLaterSteps {
  const DrawdownLowSums* lows = nullptr;
  const double* low_a = nullptr;  // each entry's probability of its k steps
  int b_rows = 0;                 // outcome rows
  // Whether the later steps take blocks (false: one addition per path),
  // and how many of them take theirs from the cache.
  bool on = false;
  int cached = 0;
  LaterSlot* slots = nullptr;
  long long slot_at[KOLV_BOUND_STEPS];  // first slot of step k+j
  // The run's slots (run_slots): slot_of[j] for step k+j, and the path
  // number of the table pass they stand for (-1: none yet).
  long long high_start = -1;
  long long slot_of[KOLV_BOUND_STEPS];
  // With `on`, the by_v_n entries with the smallest v: each one's
  // probability of its k steps and its v again, in the order of v (nullptr
  // when v is not ordered).
  double* by_v_a = nullptr;
  double* by_v_v = nullptr;
  long long by_v_n = 0;
  // Whether the kernels run their AVX2 rendering (set by sums).
  bool wide = false;

  // Chooses the cached steps for a table of lows->n entries and nh later
  // steps that the walk comes back to `runs` times, and takes the slots and
  // the entries in the order of v (v: each entry's v; v_ordered: whether
  // every one is -Inf or a finite number >= 0) from the walk's scratch.
  void build(const DrawdownLowSums* low_sums, const double* a, int B, int k,
             int nh, double runs, bool v_ordered, const double* v,
             Scratch& sc);
  // The slot of step k+j for the current run.
  LaterSlot& slot(int j) { return slots[slot_at[j] + slot_of[j]]; }
  // One sum of a later step, sum[j] (of_fail false) or fail[j] of the run
  // b, with the bits of adding its addends one path at a time, for a sum
  // whose block over the run did not pass: mostly it crosses into the next
  // binade somewhere in the run. Its addends are taken in chunks
  // (sum_in_order) from the chunk kernel, and one path at a time only
  // around the crossings.
  void in_order(const BoundsRun& b, int j, bool of_fail);
  // fail's blocks of the top out->nb later steps of a run over the whole
  // table, on the grids in out. Only the entries that have failed by a step
  // add anything but +0.0 to its fail (and +0.0 adds nothing to a block):
  // the first of the table in the order of v, as many as have v at or below
  // the step's bound. Two at a time, the last one paired with +0.0.
  void fail_blocks_by_v(const BoundsRun& b, const long long* failed,
                        BoundsBlocks* out) const;
  // The blocks of steps nh-nb..nh-1 of b (b.nh = nh) on the grids in out:
  // sum's and fail's, or with need_sum false only fail's (whose by the
  // kernels below come with sum's).
  void blocks(const BoundsRun& b, BoundsBlocks* out, bool need_sum = true);
  // The grid of sum t for a block: E, or (for a sum the grid does not
  // cover) a grid that no block passes.
  static double block_E(double t, SumGrid* g, bool* has);
  // Steps j0..b.nh-1 of b as blocks over b's paths, each sum committed or
  // added in order (in_order).
  void as_blocks(const BoundsRun& b, int j0);
  // The cached steps 0..cached-1 for a whole run of the current row
  // combination (its slots in slot_of, from run_slots), b over all the
  // table's entries.
  void from_cache(const BoundsRun& b);
  // The later steps of a bounds run b (its paths j0.. of the table) with
  // the low sums taken as blocks; `all` is the same run over all of the
  // table's entries.
  void sums(const BoundsRun& b, const BoundsRun& all, long long j0, bool w);
  // The slots of the run whose table pass starts at path number `start`:
  // slot_of[j] is high % B^(j+1) for its row combination of the steps past
  // the table, high = start / lows->n, the slot of step k+j in the cache
  // (from_cache); moved on by one where the pass follows the last
  // one, and taken by division otherwise.
  void run_slots(long long start);
};

#endif
