// The row step of the stationary bootstrap: a path keeps to the table's time
// order in blocks whose lengths are geometric with mean b. Its first step
// draws a row by the rows' probabilities (the source's own draw); every
// later step takes one 64-bit draw r and moves on to the row after the last
// one (after the last row comes the first) when r is below
// block_keep_threshold(b), the share 1 - 1/b of 2^64, and otherwise starts
// a new block with the source's own draw. The step HPR of a row reached by
// moving on comes from the source as that of a drawn row, with the same
// operations, so a path's equity does not depend on how its rows came.
#ifndef KOLV_BLOCK_STEP_H
#define KOLV_BLOCK_STEP_H

#include <cstdint>

#include "rng.h"

// The draws below which a step moves on: (1 - 1/b) * 2^64, truncated, for
// b >= 1 (0 for b = 1: every step starts a block); all draws but the
// largest when that reaches 2^64 (b = Inf, or so large that 1/b is lost).
inline uint64_t block_keep_threshold(double b) {
  const double two64 = 18446744073709551616.0;
  const double t = (1.0 - 1.0 / b) * two64;
  return t >= two64 ? UINT64_MAX : (uint64_t)t;
}

// A source (with start(), step(rng, &row) for a drawn row and at(row) for a
// given one) whose rows come in blocks.
template <class Src>
struct BlockSource {
  Src src;
  uint64_t keep;  // the threshold of block_keep_threshold
  int B;          // the number of rows
  int prev;       // the row of the last step; -1 before a path's first step
  inline void start() {
    src.start();
    prev = -1;
  }
  inline double step(Rng& r, int* row) {
    double S;
    if (prev >= 0 && r.next() < keep) {
      const int next = prev + 1 == B ? 0 : prev + 1;
      *row = next;
      S = src.at(next);
    } else {
      S = src.step(r, row);
    }
    prev = *row;
    return S;
  }
};

#endif
