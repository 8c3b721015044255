// The row step of the stationary bootstrap: a path keeps to the table's time
// order in blocks whose lengths are geometric with mean b. The source's
// columns are those of the rows in time order (column t is the row at time
// position t; row_at[t] is its row in the table as it stands). A path's
// first step takes a time position drawn by the rows' probabilities (the
// source's own draw). Every later step takes a 32-bit uniform u for the
// choice (the two halves of one 64-bit draw serve two steps of a path, low
// half first) and then the source's draw of a position: it moves on to the
// position after the last one (after the last comes the first) when u is
// below block_keep_threshold(b), the share 1 - 1/b of 2^32, and otherwise
// starts a new block at the drawn position. The step HPR is the source's
// at(t), the same value whichever way the position came.
//
// The choice is a select, not a branch, so that a block length near 2 costs
// no mispredicted jumps; the half-draw keeps the step within 1.3 times the
// cost of an independent one (bench/sampler.R).
#ifndef KOLV_BLOCK_STEP_H
#define KOLV_BLOCK_STEP_H

#include <cstdint>

#include "rng.h"

// The 32-bit draws below which a step moves on: (1 - 1/b) * 2^32,
// truncated, for b >= 1 (0 for b = 1: every step starts a block; 2^32 for
// b = Inf, or so large that 1/b is lost: every path is one block).
inline uint64_t block_keep_threshold(double b) {
  const double two32 = 4294967296.0;
  const double t = (1.0 - 1.0 / b) * two32;
  return t >= two32 ? (uint64_t)1 << 32 : (uint64_t)t;
}

// A source (with start(), draw(rng) for a time position drawn by
// probability and at(t) for the HPR of the step on position t) whose rows
// come in blocks of time order; succ[t] is the position after t.
template <class Src>
struct BlockSource {
  Src src;
  const int* row_at;
  const int* succ;  // the time position after each
  uint64_t keep;    // the threshold of block_keep_threshold
  int t;            // the time position of the last step
  int half;         // whether the upper half of `bits` is still to be used
  uint64_t bits;
  inline void start() { src.start(); }
  // A path's first step: a position drawn by probability.
  inline double first(Rng& r, int* row) {
    t = src.draw(r);
    half = 0;
    *row = row_at[t];
    return src.at(t);
  }
  inline double step(Rng& r, int* row) {
    if (!half) bits = r.next();
    const uint64_t u = bits & 0xffffffffULL;
    bits >>= 32;
    half ^= 1;
    const int drawn = src.draw(r);
    const int on = succ[t];
    t = u < keep ? on : drawn;
    *row = row_at[t];
    return src.at(t);
  }
};

#endif
