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

#include <algorithm>

#include "lanes.h"
#include "probrd_entry.h"
#include "probrd_kernels.h"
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

// The definitions, inline: the runs call them for every pass over the
// table.
inline void DrawdownLowSums::sums(long long j0, long long count, bool first_pass, bool wide) {
  // The first table's worth of paths: the sums still rise through a
  // binade every few entries, so blocks would not last.
  if (first_pass) {
    one_by_one(j0, count, nullptr);
    return;
  }
  const int E = entry;
  const long long end = j0 + count;
  long long rest[2 * KOLV_BOUND_LOW];
  bool whole = false, part = false;
  for (int c = 0; c < 2 * k; c++) {
    double* t = &lane(c);
    if (j0 == 0 && end == n && *t >= pre_E[c] && *t <= pre_limit[c]) {
      // A whole run on the grid the chunks were built on.
      *t = *t + pre_Q[c];
      rest[c] = end;
      continue;
    }
    const long long a = chunk_sums(c, j0, end, t, wide);
    rest[c] = a;
    whole = whole || a == j0;
    part = part || (a > j0 && a < end);
  }
  if (part)
    for (int c = 0; c < 2 * k; c++) {
      if (rest[c] == j0 || rest[c] == end) continue;
      double& t = lane(c);
      for (long long j = rest[c]; j < end; j++) t = t + table[j * E + c];
    }
  if (!whole) return;
  bool which[2 * KOLV_BOUND_LOW];
  for (int c = 0; c < 2 * k; c++) which[c] = rest[c] == j0;
  one_by_one(j0, count, which);
}

inline long long DrawdownLowSums::chunk_sums(int c, long long j0, long long end, double* t,
                     bool wide) {
  const int E = entry;
  const double* x = table + c;
  const uint64_t* pre = prefix + c * nch;
  // Chunks ch..: whole ones up to the one that holds `end`, or all of
  // them when end is the table's end.
  const long long ch_end = end == n ? nch : end / SUM_RUN_CHUNK;
  long long i = j0;
  for (int split = 0; i < end && split <= KOLV_LOW_SPLITS; split++) {
    SumGrid g;
    if (!sum_grid(*t, &g)) break;
    if (pre_E[c] != g.E) chunks_build(c, g, wide);
    long long stop;  // the entries i..stop-1 one at a time if not a block
    if (i % SUM_RUN_CHUNK != 0 || i / SUM_RUN_CHUNK >= ch_end) {
      // A piece of a chunk.
      stop = std::min(end, (i / SUM_RUN_CHUNK + 1) * SUM_RUN_CHUNK);
      double Q, m;
      sum_chunks_build(x + i * E, E, stop - i, g, &Q, &m);
      if (sum_block_fits(g, Q, m)) {
        *t = *t + Q;
        i = stop;
        continue;
      }
    } else {
      const long long a = i / SUM_RUN_CHUNK;
      if (sum_prefix_add(pre, a, ch_end, g, t)) {
        i = std::min(end, ch_end * SUM_RUN_CHUNK);
        continue;
      }
      const long long fit = sum_prefix_fit(pre, a, ch_end, g);
      if (fit > a) sum_prefix_add(pre, a, fit, g, t);
      i = fit * SUM_RUN_CHUNK;
      stop = std::min(end, i + SUM_RUN_CHUNK);
    }
    for (; i < stop; i++) *t = *t + x[i * E];
  }
  return i;
}

inline void DrawdownLowSums::chunks_build(int c, const SumGrid& g, bool wide) {
  uint64_t* pre = prefix + c * nch;
  double* m = chunk_Q + nch;
  if (wide)
    sum_chunks_build_avx2(table + c, entry, n, g, chunk_Q, m);
  else
    sum_chunks_build(table + c, entry, n, g, chunk_Q, m);
  sum_prefix_of_chunks(chunk_Q, m, nch, g, pre);
  pre_E[c] = g.E;
  pre_limit[c] = sum_prefix_whole(pre, nch, g, &pre_Q[c]);
}

inline void DrawdownLowSums::one_by_one(long long j0, long long count, const bool* which) {
  kolv_dispatch<1, KOLV_BOUND_LOW>(k, [&](auto KK) {
    constexpr int K = decltype(KK)::value;
    constexpr int EK = drawdown_entry_size(K);
    kolv_v2d acc[K];
    for (int t = 0; t < K; t++)
      acc[t] = kolv_v2d{lane(2 * t), lane(2 * t + 1)};
    const double* e = table + j0 * EK;
    for (long long j = 0; j < count; j++, e += EK) {
      const kolv_v2d* x = (const kolv_v2d*)__builtin_assume_aligned(e, 16);
#pragma GCC unroll 12
      for (int t = 0; t < K; t++) acc[t] += x[t];
    }
    for (int c = 0; c < 2 * K; c++)
      if (!which || which[c]) lane(c) = acc[c / 2][c % 2];
  });
}

#endif
