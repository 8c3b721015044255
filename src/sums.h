// Sums taken in path order, t = fl(t + x_1), fl(... + x_2), ..., formed a
// block of addends at a time without the chain of dependent additions, and
// with the same bits.
//
// Why a block gives the bits of the serial additions. Let t be positive
// and normal, E = 2^e its binade's start (E <= t < 2E) and u = 2^(e-52)
// its ulp, so t = T u with T an integer in [2^52, 2^53); every double in
// [E, 2E] is a multiple of u. For an addend x >= 0 let q = fl(x + E) - E:
// for x < E the sum x + E lies in [E, 2E], where the doubles are the
// multiples of u, so q is x rounded to a multiple of u, to the nearest one,
// ties to the even multiple of u (E itself is an even multiple of u, so
// the parity is that of q/u); fl(x + E) - E and r = x - q are exact
// (Sterbenz). Now suppose that no r is a tie (|r| = u/2) and that
// t + q_1 + ... + q_n <= (2^53 - 1) u. Then fl(t + x_1) = t + q_1: the
// exact sum t + x_1 lies in [E, (2^53 - 1/2) u), where the doubles are
// the multiples of u up to 2E = 2^53 u; its nearest one is unique (no
// tie, and t is itself a multiple of u, so t + x_1 is as far from the grid
// as x_1) and is t + q_1 (2E is more than u/2 away). By induction on the
// same argument every partial sum is t + q_1 + ... + q_j, and the last one
// is t + Q with Q = q_1 + ... + q_n. The q are multiples of u whose sums
// stay below 2^53 u, so every partial sum of them is a double, and Q
// comes out exactly in any order of addition: in several accumulators, in
// vector lanes, or by differences of prefix sums.
//
// What rules a block out, tested on each addend once per grid:
//  - x < 0 (other than -0.0) is ruled out by the caller (the addends here
//    are products of probabilities that are all >= 0, or +0.0); -0.0 gives
//    q = +0, and t + -0.0 = t.
//  - A NaN or +Inf addend, or one of E or more, gives a q that is NaN,
//    +Inf or at least E > (2^53 - 1) u - t, so Q fails the room test: NaN
//    compares false, and the accumulators only grow (every q >= 0), so a
//    sum that rounded on the way is at least 2^53 u > the room as well.
//  - A tie shows as max |r| = u/2 (never more).
// A block that fails is not committed: the caller adds the same addends
// one at a time, from the same t, as the plain walk does. The grid needs t
// finite and at least 2^-960, so that u and E are normal, or +0 (below);
// any other sum takes its additions one at a time. Adding +0.0 (the
// addends of paths that a mask leaves out) gives q = 0.
#ifndef KOLV_SUMS_H
#define KOLV_SUMS_H

#include <cmath>
#include <cstdint>
#include <cstring>

#include "lanes.h"

// The grid of a running sum t: E = 2^e with E <= t < 2E, half = u / 2,
// room = (2^53 - 1) u - t (exact: an integer below 2^52 times u).
struct SumGrid {
  double E;
  double half;
  double room;
};

// The grid of t, or false when t is outside what the grid covers (NaN,
// negative, above 0 and below 2^-960, +Inf). A sum at +0 has the grid
// E = 0, half = 1, room = 0: with E = 0 every q is x itself and every r 0,
// so the block passes exactly when its addends are all +-0.0 (a sum of
// doubles >= 0 is 0 only when each is), and 0 + +-0.0 = +0 as the block
// leaves it.
inline bool sum_grid(double t, SumGrid* g) {
  if (t == 0) {
    *g = SumGrid{0.0, 1.0, 0.0};
    return true;
  }
  if (!(t >= 0x1p-960 && t < INFINITY)) return false;
  uint64_t b;
  std::memcpy(&b, &t, sizeof b);
  b &= 0x7ff0000000000000ull;
  double E;
  std::memcpy(&E, &b, sizeof E);
  const double u = E * 0x1p-52;
  g->E = E;
  g->half = u * 0.5;
  g->room = 0x1.fffffffffffffp52 * u - t;
  return true;
}

// Whether a block with q summed to Q and largest |r| m passes on grid g.
inline bool sum_block_fits(const SumGrid& g, double Q, double m) {
  return Q <= g.room && m < g.half;
}

// The largest sum on grid g that takes a block with q summed to Q and
// largest |r| m (-Inf, or below g.E, when none does): for a sum t, E <= t
// <= limit holds exactly when t is on grid g and the block passes there.
// For a block that comes back again and again on one grid, this one range
// test stands in for taking t's grid. When Q is a multiple of u up to
// (2^53 - 1) u - E, the limit (2^53 - 1) u - Q is exact; a larger Q (one
// that is not a multiple of u has rounded above 2^53 u) gives a limit
// below E, and a NaN one a NaN limit, which no t passes.
inline double sum_block_limit(const SumGrid& g, double Q, double m) {
  if (!(m < g.half)) return -INFINITY;
  return 0x1.fffffffffffffp52 * (g.E * 0x1p-52) - Q;
}

// Adds n addends (each >= 0, -0.0, +Inf or NaN) to t in order, with the
// bits of adding them one at a time: addends(i, c, x) returns where
// addends i..i+c-1 lie, in x[0..c-1] or elsewhere, and block(i, c, g, &Q,
// &m) gives the Q and m of those c addends on grid g. They come in chunks
// of SUM_CHUNK, which are taken together as one block on t's grid for as
// long as they pass as one; the chunk that does not (where the sum crosses
// into the next binade, or meets a tie or an addend that rules blocks out)
// is added one addend at a time, and the grid is taken again after it. For
// a sum whose whole block did not pass, this adds one addend at a time only
// around the crossings. A chunk's Q may be summed in any order: while the
// exact sum of the q stays within the room every partial sum is exact, and
// once one rounds it is above the room, as the sum is then (the q are >= 0).
constexpr int SUM_CHUNK = 64;
template <class Addends, class Block>
inline double sum_in_chunks(double t, long long n, Addends&& addends,
                            Block&& block) {
  alignas(16) double x[SUM_CHUNK];
  long long i = 0;
  while (i < n) {
    SumGrid g;
    if (sum_grid(t, &g)) {
      double Q = 0;
      for (; i < n; i += SUM_CHUNK) {
        const int c = n - i < SUM_CHUNK ? (int)(n - i) : SUM_CHUNK;
        double Qc, mc;
        block(i, c, g, &Qc, &mc);
        if (!(Q + Qc <= g.room && mc < g.half)) break;
        Q += Qc;
      }
      t = t + Q;
      if (i >= n) break;
    }
    const int c = n - i < SUM_CHUNK ? (int)(n - i) : SUM_CHUNK;
    const double* a = addends(i, c, x);
    for (int j = 0; j < c; j++) t = t + a[j];
    i += c;
  }
  return t;
}

// The same with each chunk's Q and m formed from its addends, in four
// lanes.
template <class Addends>
inline double sum_in_chunks(double t, long long n, Addends&& addends) {
  alignas(16) double y[SUM_CHUNK];
  const auto block = [&](long long i, int c, const SumGrid& g, double* Qo,
                         double* mo) {
    const double* a = addends(i, c, y);
    const kolv_v2d E = {g.E, g.E}, zero = {0.0, 0.0};
    const auto lanes = [&](const double* p, kolv_v2d& A, kolv_v2d& M) {
      kolv_v2d u;
      __builtin_memcpy(&u, p, sizeof u);
      const kolv_v2d q = (u + E) - E;
      A += q;
      M = kolv_max(M, kolv_abs(u - q));
    };
    kolv_v2d A0 = zero, A1 = zero, M0 = zero, M1 = zero;
    int j = 0;
    for (; j + 4 <= c; j += 4) {
      lanes(a + j, A0, M0);
      lanes(a + j + 2, A1, M1);
    }
    if (j < c) {
      // The last addends beside +0.0 (q = 0).
      alignas(16) double z[4] = {0, 0, 0, 0};
      for (int q = j; q < c; q++) z[q - j] = a[q];
      lanes(z, A0, M0);
      lanes(z + 2, A1, M1);
    }
    const kolv_v2d A = A0 + A1, M = kolv_max(M0, M1);
    *Qo = A[0] + A[1];
    *mo = M[0] > M[1] ? M[0] : M[1];
  };
  return sum_in_chunks(t, n, addends, block);
}

// Blocks of a fixed sequence of n addends that comes back again and again
// (the same addends in the same order), in chunks of SUM_RUN_CHUNK
// consecutive addends (the last one shorter). On one grid, each chunk's Q
// and largest |r| (summed in any order, by the argument above), and then
// prefix sums over the chunks: any stretch of whole chunks takes two
// look-ups, and the longest stretch that passes a bisection.
constexpr int SUM_RUN_CHUNK = 32;
inline long long sum_run_chunks(long long n) {
  return (n + SUM_RUN_CHUNK - 1) / SUM_RUN_CHUNK;
}

// Fills Q[c] and m[c], c = 0..sum_run_chunks(n)-1, for the addends
// x[i * stride] on grid g.
inline void sum_chunks_build(const double* x, std::ptrdiff_t stride,
                             long long n, const SumGrid& g, double* Q,
                             double* m) {
  for (long long i = 0, c = 0; i < n; c++) {
    const long long end = n - i < SUM_RUN_CHUNK ? n : i + SUM_RUN_CHUNK;
    double Qc = 0, mc = 0;
    for (; i < end; i++) {
      const double xi = x[i * stride];
      const double q = (xi + g.E) - g.E;
      const double r = std::fabs(xi - q);
      Qc += q;
      mc = r > mc ? r : mc;
    }
    Q[c] = Qc;
    m[c] = mc;
  }
}

// The same, four addends at a time with AVX2 (sums_avx2.cpp), where
// kolv_avx2_enabled() (avx2.h) says so.
void sum_chunks_build_avx2(const double* x, std::ptrdiff_t stride,
                           long long n, const SumGrid& g, double* Q,
                           double* m);

// t plus n addends (each >= 0, -0.0, +Inf or NaN) in order, met once,
// with the bits of adding them one at a time: build(i, g, Q, m) fills the
// Q and m (as sum_chunks_build) of the chunks of SUM_RUN_CHUNK addends from
// addend i on, on grid g, into Q and m of sum_run_chunks(n) doubles each,
// and one_by_one(i, end, t) adds addends i..end-1 to t one at a time. The
// chunks are taken as one block for as long as they pass; the one that
// does not (where t crosses into the next binade, or meets a tie or an
// addend that rules blocks out) is added one addend at a time, and the
// chunks after it are built again only once t has moved to a new grid.
template <class Build, class OneByOne>
inline double sum_in_order(double t, long long n, double* Q, double* m,
                           Build&& build, OneByOne&& one_by_one) {
  long long i = 0, base = 0;
  double built = -1;  // the E of the grid the chunks from base were built on
  while (i < n) {
    SumGrid g;
    if (sum_grid(t, &g)) {
      if (g.E != built) {
        build(i, g, Q, m);
        built = g.E;
        base = i;
      }
      const long long nc = sum_run_chunks(n - base);
      long long c = (i - base) / SUM_RUN_CHUNK;
      double A = 0;
      for (; c < nc && A + Q[c] <= g.room && m[c] < g.half; c++) A += Q[c];
      t = t + A;
      if (c == nc) break;
      i = base + c * SUM_RUN_CHUNK;
    }
    const long long end = n - i < SUM_RUN_CHUNK ? n : i + SUM_RUN_CHUNK;
    t = one_by_one(i, end, t);
    i = end;
  }
  return t;
}

// Entry c of `pre` holds, for chunks 0..c, (sum of Q/u) * 2^11 + (count of
// chunks that do not pass on their own: a tie, or a Q that is NaN, +Inf,
// 2^52 u or more), in 64-bit integers; SATURATED from the chunk where the
// sum of Q/u reaches 2^52 or the count 2^11 - 1 on (no stretch that
// reaches there is taken as a block). On the grid of a sum at 0, a chunk
// passes when its Q is 0.
constexpr uint64_t SUM_PREFIX_SATURATED = ~(uint64_t)0;
constexpr int SUM_PREFIX_SHIFT = 11;

// Fills pre[0..nc-1] from the Q and m of nc chunks on grid g.
inline void sum_prefix_of_chunks(const double* Q, const double* m,
                                 long long nc, const SumGrid& g,
                                 uint64_t* pre) {
  const double inv_u = g.E > 0 ? 0x1p52 / g.E : 0.0;  // 1/u, a power of two
  const uint64_t full = ((uint64_t)1 << SUM_PREFIX_SHIFT) - 1;
  uint64_t total = 0, bad = 0;
  long long c = 0;
  for (; c < nc; c++) {
    // Q/u is a whole number (Q a sum of multiples of u that stayed below
    // 2^53 u), exact below 2^52; false for NaN.
    const double w = Q[c] * inv_u;
    if (m[c] < g.half && w < 0x1p52 && (g.E > 0 || Q[c] == 0))
      total += (uint64_t)(int64_t)w;
    else
      bad++;
    if (total >= ((uint64_t)1 << 52) || bad >= full) break;
    pre[c] = (total << SUM_PREFIX_SHIFT) + bad;
  }
  for (; c < nc; c++) pre[c] = SUM_PREFIX_SATURATED;
}

// The Q of the chunks a..b-1 (a < b) behind `pre` (built on grid g), and
// whether they pass as one block on g.
inline bool sum_prefix_block(const uint64_t* pre, long long a, long long b,
                             const SumGrid& g, double* Q) {
  const uint64_t hi = pre[b - 1];
  if (hi == SUM_PREFIX_SATURATED) return false;
  const uint64_t d = hi - (a > 0 ? pre[a - 1] : 0);
  if ((d & (((uint64_t)1 << SUM_PREFIX_SHIFT) - 1)) != 0) return false;
  *Q = (double)(d >> SUM_PREFIX_SHIFT) * (g.E * 0x1p-52);
  return *Q <= g.room;
}

// The Q of all nc chunks behind `pre` (built on grid g), and the limit
// (sum_block_limit) of the sums that take them as one block.
inline double sum_prefix_whole(const uint64_t* pre, long long nc,
                               const SumGrid& g, double* Q) {
  const uint64_t hi = pre[nc - 1];
  *Q = 0;
  if (hi == SUM_PREFIX_SATURATED ||
      (hi & (((uint64_t)1 << SUM_PREFIX_SHIFT) - 1)) != 0)
    return -INFINITY;
  *Q = (double)(hi >> SUM_PREFIX_SHIFT) * (g.E * 0x1p-52);
  return sum_block_limit(g, *Q, 0.0);
}

// Adds the chunks a..b-1 (a < b) behind `pre` (built on the grid of *t)
// to *t as one block, and returns true; returns false, leaving *t, when
// they do not pass as one.
inline bool sum_prefix_add(const uint64_t* pre, long long a, long long b,
                           const SumGrid& g, double* t) {
  double Q;
  if (!sum_prefix_block(pre, a, b, g, &Q)) return false;
  *t = *t + Q;
  return true;
}

// The largest c in a..b such that the chunks a..c-1 pass as one block on
// grid g (c = a when not even the first does): their prefix sums are
// nondecreasing, so the longest stretch that passes is found by bisection.
inline long long sum_prefix_fit(const uint64_t* pre, long long a, long long b,
                                const SumGrid& g) {
  long long lo = a, hi = b + 1;  // lo = a or passes(lo), !passes(hi)
  while (hi - lo > 1) {
    const long long mid = lo + (hi - lo) / 2;
    double Q;
    if (sum_prefix_block(pre, a, mid, g, &Q))
      lo = mid;
    else
      hi = mid;
  }
  return lo;
}

#endif
