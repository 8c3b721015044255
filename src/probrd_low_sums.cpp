// The low-sum cache of probRD's evaluator (probrd_low_sums.h).
#include "probrd_low_sums.h"

#include <algorithm>

#include "lanes.h"

void DrawdownLowSums::sums(long long j0, long long count, bool first_pass, bool wide) {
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

long long DrawdownLowSums::chunk_sums(int c, long long j0, long long end, double* t,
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

void DrawdownLowSums::chunks_build(int c, const SumGrid& g, bool wide) {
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

void DrawdownLowSums::one_by_one(long long j0, long long count, const bool* which) {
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
