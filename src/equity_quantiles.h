// The equity quantiles of the sampler: per step, the order statistics of
// given ranks of the paths' equities, exactly, in memory that does not grow
// with the number of paths (kolv_sample_equity, sampler_equity.cpp, hands
// the paths to Quantiles, a visitor of the row draws, sampler_draws.h).
//
// For each step m and rank k (1-based among the n paths) a target keeps a
// bracket [lo, hi] of equities and, over the paths so far, the count of
// equities below lo, the counts equal to lo and to hi, and a buffer of those
// strictly inside. Equities above hi (and NaN) are not kept. The bracket
// starts as the whole line. When the buffer is full, the bracket narrows to
// the equities whose ranks among the s paths so far lie within w of k s / n,
// the place where the k-th of all n is expected, with w = z sqrt(p (1 - p)
// s (1 - s / n)) + 2 and p = k / n: the rank of the k-th of n within a
// random s of them has that variance (z = 6 by default). The buffer holds
// 4 w + 24 or more equities at its widest w, so each narrowing halves it at
// least. At the end, the k-th equity of all is found in the bracket when its
// rank lies inside, by selection in the buffer; otherwise (a chance of the
// order of 1e-9 per narrowing) the paths are drawn again from the same seed
// for the targets missed, with the bracket on the side known to hold the
// answer and a four times larger z, until every target is found. The result
// is exact either way: the k-th smallest of the n equities. A buffer holds
// about 12 sqrt(p (1 - p) n) + 40 equities at most; the steps are taken in
// groups whose buffers fit 128 MiB together, each group in passes of its
// own over the same paths, so that memory stays bounded whatever the
// horizon, at the cost of a pass per group.
#ifndef KOLV_EQUITY_QUANTILES_H
#define KOLV_EQUITY_QUANTILES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

// The most paths in a block of equities handed to the targets at once.
constexpr int BLOCK_PATHS = 512;

struct Target {
  double k, p;
  double* buf;
  uint64_t size, cap;
  uint64_t limit;  // the size at which the bracket narrows, at most cap
  uint64_t eqlo, eqhi;
  double z;
  bool overflow;
};

// Buffer size for a target of rank fraction p over n paths with spread z.
uint64_t target_cap(double p, uint64_t n, double z);

struct Quantiles {
  int H, T;
  uint64_t n;
  double* lo;  // H * T, target (m, t) at m * T + t
  double* hi;
  uint64_t* below;
  Target* tg;
  double* block;   // the equities of P paths, step by step: [m * stride + j]
  int P, stride;   // stride = P + 8, so that the steps of a path do not
                   // all fall into one cache set
  int fill;        // paths in the block
  uint64_t done;   // paths handed to the targets before the block
  uint64_t pending;  // equities of the block inside a bracket, not placed yet
  double G;
  int ok;       // steps of the current path with an equity that is not NaN
  int min_ok;   // the fewest of them over the paths
  bool wide;    // count with the AVX2 kernel
  bool* step_open;  // the steps with a target still open

  inline void start() {
    G = 1.0;
    ok = 0;
  }
  inline void first(double S, int row) { step(0, S, row); }
  inline void step(int m, double S, int) {
    G = G * S;
    ok += G == G;
    block[(std::ptrdiff_t)m * stride + fill] = G;
  }
  inline void end() {
    min_ok = std::min(min_ok, ok);
    if (++fill == P) flush();
  }
  void flush();
  void take(std::ptrdiff_t i, double v);
  void narrow(std::ptrdiff_t i);
};

// The k-th equity of the target when the bracket holds it: true and *out;
// otherwise false, with the bracket reset for another pass on the side
// that holds it.
bool resolve(Quantiles& q, std::ptrdiff_t i, double* out);

#endif
