// The low-sum cache of probRD's evaluator: the sums of the low steps of
// the runs over the low table, taken as blocks of the table's chunks (the
// same addends in the same order whenever the walk comes back to the
// table; sums.h says why a block gives the bits of adding its addends one
// at a time), and one entry at a time where no block passes.
//
// The table has n entries of `entry` = 2k + 2 doubles (probrd_entry.h gives
// the layout): the first 2k of entry j are what path j adds to sum[0..k-1]
// and then to fail[0..k-1] of the call, its low sums.
#ifndef KOLV_PROBRD_LOW_SUMS_H
#define KOLV_PROBRD_LOW_SUMS_H

#include <cstdint>

#include "probrd.h"
#include "sums.h"

struct DrawdownLowSums {
  const double* table = nullptr;
  long long n = 0;
  int k = 0;
  int entry = 2;
  double* sum = nullptr;   // the call's sums
  double* fail = nullptr;
  // For each of the 2k low sums, the prefix sums (sums.h) over the chunks
  // of what the entries add to it, on that sum's current grid (pre_E: the
  // grid's E, -1 while none is built).
  uint64_t* prefix = nullptr;
  long long nch = 0;         // chunks of the table
  double* chunk_Q = nullptr;     // scratch for a build: Q, then m
  double pre_E[2 * KOLV_BOUND_LOW];
  // For each low sum, the Q of the whole table on grid pre_E and the
  // limit (sums.h) of the sums that take it as one block.
  double pre_Q[2 * KOLV_BOUND_LOW], pre_limit[2 * KOLV_BOUND_LOW];
  // Most times in one run that a low sum's blocks stop short (at a
  // crossing, a tie, or a piece of a chunk) before the rest of the run is
  // left to be added one entry at a time.
  static constexpr int KOLV_LOW_SPLITS = 4;
  // Whether the low sums take blocks at all: a table that the walk comes
  // back to too few times does not repay building them.
  bool cached = false;

  // The finished table, the call's sums and the scratch for the prefix
  // sums (2k * sum_run_chunks(n) of them); no grid built yet.
  void init(const double* t, long long entries, int low_steps, double* s,
            double* f, uint64_t* pre) {
    table = t;
    n = entries;
    k = low_steps;
    entry = drawdown_entry_size(k);
    sum = s;
    fail = f;
    prefix = pre;
    nch = sum_run_chunks(n);
    for (int c = 0; c < 2 * KOLV_BOUND_LOW; c++) {
      pre_E[c] = -1;
      pre_limit[c] = -INFINITY;
    }
    cached = false;
  }

  // The sums of the low steps over the run's entries j0..j0+count-1: the
  // same addends in the same order every time the walk comes back to the
  // table. A sum whose whole run passes as one block on the grid of its
  // chunks takes the table's Q; otherwise chunk_sums takes the run. What
  // is left of a sum is added one entry at a time: with all of the run left,
  // in one pass over the entries with the others.
  void sums(long long j0, long long count, bool first_pass, bool wide);
  // Entries j0..end-1 added to low sum c at *t. The longest stretch of
  // whole chunks that passes is taken as a block on the sum's grid, the
  // chunk after it (where the sum crosses into the next binade, or one
  // with a tie or an addend that rules blocks out) one entry at a time,
  // and the rest from the sum's grid then, the same way; a piece of a
  // chunk, where the entries start or end inside one, is a block of its
  // own or added one entry at a time. The chunks are built again whenever
  // the sum has moved to a new grid, about once each time it doubles.
  // Returns where it stopped: end, or the entry from which the rest is left
  // to be added one at a time.
  long long chunk_sums(int c, long long j0, long long end, double* t,
                       bool wide);
  // The chunks of low sum c on grid g, with the Q of the whole table and
  // the limit (sums.h) of the sums that take it as one block.
  void chunks_build(int c, const SumGrid& g, bool wide);
  // The sums c of the low steps with which[c] (every one when which is
  // null) over the entries j0..j0+count-1, one entry at a time, all of
  // them in one pass over the entries.
  void one_by_one(long long j0, long long count, const bool* which);
  // Lane c of an entry's first 2k doubles: sum of step c, or fail of step
  // c - k.
  double& lane(int c) { return c < k ? sum[c] : fail[c - k]; }
};

#endif
