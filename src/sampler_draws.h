// The row draws of the sampler: its random generator, the alias table that
// picks a row by probability, the two sources of a path's step HPRs (the
// fixed table and the running-equity recurrence, each also in blocks of
// time order) and the loop that hands each path, step by step, to a
// visitor. sampler_counts.cpp and sampler_equity.cpp instantiate the loop
// for their visitors.
//
// Random numbers. The generator is xoshiro256++ (64-bit output, 256-bit
// state), written here. Its state is filled from the four seed words
// w0..w3 (whole numbers in [0, 2^32), drawn by the R caller from R's own
// generator) by splitmix64: a splitmix64 sequence started at
// (w0 << 32) | w1 gives state words 0 and 1 (its first two outputs), one
// started at (w2 << 32) | w3 gives state words 2 and 3. Distinct seeds give
// distinct states, and the state is never all zero.
//
// Rows. Each step takes one 64-bit draw r and picks a row with the rows'
// probabilities normalised to sum 1, through an alias table (Vose's
// method) of B columns built once per call: the 128-bit product r * B has
// the column in its high 64 bits and a uniform 64-bit fraction in its low
// 64 bits; the column's own row is taken when that fraction is below the
// column's threshold (its share times 2^64), its alias row otherwise. A
// column whose share is whole has itself as alias. Rows of probability 0
// are never drawn. kolv_sample_paths and kolv_sample_equity draw the same
// paths from the same seed.
//
// Blocks. kolv_sample_paths_block and kolv_sample_equity_block take the
// rows of a path in blocks of the table's time order, a stationary
// bootstrap of mean block length b (block_step.h): each step after the
// first takes half of one more draw, which decides whether the path moves
// on to the next row in time or starts a new block at the row drawn as
// above, with the alias table built over the rows in time order. `time`
// gives the time position of every row, for engine copies whose rows do not
// stand in time order. Their paths with NULL for the block are those of the
// entry points without one.
//
// Step HPRs. With both leverage exponents exactly 0 (a NaN counts as not
// 0) a step on row i is the entry i of the combined HPR table of the
// natural row order, as hpr(object, TRUE, NULL) gives it (rows after the
// table's running equity has fallen to zero or below yield 0). Otherwise
// they come from the running-equity recurrence of hpr, with the path as its
// row order, step by step as the path is drawn: the same operations in the
// same order, so the same bits, as hpr on that order.
//
// The contract between the loop (draw_paths, sample_all) and its parts,
// checked at compile time (sample_check_visitor, sample_check_source,
// sample_check_block_source):
//  - a visitor is handed each path of H >= 1 steps as
//      void start();                         before the path's first step
//      void first(double S, int row);        step 0: its HPR and row
//      void step(int m, double S, int row);  steps m = 1 .. H - 1, in order
//      void end();                           after the path's last step
//    (rows 0-based, in the table as it stands). It is copied in, used and
//    copied back out, so that its running values stay in registers: it is
//    trivially copyable, a set of plain values and pointers into scratch
//    from R_alloc, and it calls no R API (the loop runs on threads of a
//    parallel region too).
//  - a source gives a path's step HPRs and rows:
//      void start();                         before the path's first step
//      double first(Rng& r, int* row);       step 0
//      double step(Rng& r, int* row);        every later step
//    and one that BlockSource (block_step.h) takes rows in blocks from also
//      int draw(Rng& r);                     a time position by probability
//      double at(int t);                     the step HPR on position t
//    trivially copyable as well.
#ifndef KOLV_SAMPLER_DRAWS_H
#define KOLV_SAMPLER_DRAWS_H

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "block_step.h"
#include "kolv.h"
#include "rng.h"
#include "threads.h"

// Paths between two interrupt checks: 10,000, or fewer on long horizons so
// that a check comes at least every 2^22 path-steps.
constexpr uint64_t PATHS_PER_CHECK = 10000;
constexpr uint64_t STEPS_PER_CHECK = 1 << 22;
inline uint64_t paths_per_check(int H) {
  return std::max<uint64_t>(1, std::min<uint64_t>(PATHS_PER_CHECK,
                                                  STEPS_PER_CHECK / (uint64_t)H));
}

// The column of draw r among B, and its 64-bit fraction.
__extension__ typedef unsigned __int128 u128;
inline int draw_column(uint64_t r, uint64_t B, uint64_t* frac) {
  const u128 w = (u128)r * B;
  *frac = (uint64_t)w;
  return (int)(w >> 64);
}

// Vose's alias table for the weights p[0..B-1] (non-negative, finite, with
// a positive sum). thr[c] is the share of column c kept by row c, times
// 2^64; alias[c] the row that takes the rest (c itself when nothing is
// left). small and large are scratch for B indices; q for B doubles.
void build_alias(const double* p, int B, uint64_t* thr, int* alias, double* q,
                 int* small, int* large);

// One fixed-table column: its threshold, its own and alias rows, and their
// HPRs.
struct FixedColumn {
  uint64_t thr;
  int row[2];
  double S[2];
};

// One recurrence column: its threshold and its own and alias rows.
struct RowColumn {
  uint64_t thr;
  int row[2];
};

// A path's step HPRs from the fixed table: one draw per step.
struct FixedSource {
  const FixedColumn* col;
  uint64_t B;
  inline void start() {}
  inline double step(Rng& r, int* row) {
    uint64_t frac;
    const FixedColumn& e = col[draw_column(r.next(), B, &frac)];
    const int k = frac >= e.thr;
    *row = e.row[k];
    return e.S[k];
  }
  inline double first(Rng& r, int* row) { return step(r, row); }
  // A row drawn by probability (the draw of step()).
  inline int draw(Rng& r) const {
    uint64_t frac;
    const FixedColumn& e = col[draw_column(r.next(), B, &frac)];
    return e.row[frac >= e.thr];
  }
  // The HPR of row i: column i's own row is i.
  inline double at(int i) const { return col[i].S[0]; }
};

// A path's step HPRs through the running-equity recurrence; coef[row * nc +
// j] = (fraction[j] * outcome(row, j)) / -worstLoss[j]. NC > 0 fixes the
// number of components at compile time.
template <int NC>
struct RecurrenceSource {
  const RowColumn* col;
  uint64_t B;
  Leverage lv;
  const double* coef;
  int nc_run;
  double equity;
  inline void start() { equity = 1.0; }
  inline double step(Rng& r, int* row_out) {
    const int row = draw(r);
    *row_out = row;
    return at(row);
  }
  inline double first(Rng& r, int* row_out) { return step(r, row_out); }
  // A row drawn by probability.
  inline int draw(Rng& r) const {
    uint64_t frac;
    const RowColumn& e = col[draw_column(r.next(), B, &frac)];
    return e.row[frac >= e.thr];
  }
  // The HPR of `row` at the running equity, which it moves on.
  inline double at(int row) {
    double S = 0;
    if (!(equity <= 0)) {
      const int nc = NC > 0 ? NC : nc_run;
      const double mult = kolv_multiplier(lv, equity);
      const double* k = coef + (std::ptrdiff_t)row * nc;
      S = kolv_step_end(kolv_step_sum<NC>(k, nc, mult), equity);
    }
    return S;
  }
};

// Whether Vis keeps the visitor's side of the contract above.
template <class Vis>
constexpr bool sample_check_visitor() {
  static_assert(std::is_trivially_copyable<Vis>::value,
                "a visitor is trivially copyable");
  static_assert(std::is_same<decltype(std::declval<Vis&>().start()), void>::value,
                "void start()");
  static_assert(std::is_same<decltype(std::declval<Vis&>().first(0.0, 0)), void>::value,
                "void first(double S, int row)");
  static_assert(std::is_same<decltype(std::declval<Vis&>().step(0, 0.0, 0)), void>::value,
                "void step(int m, double S, int row)");
  static_assert(std::is_same<decltype(std::declval<Vis&>().end()), void>::value,
                "void end()");
  return true;
}

// Whether Src keeps the source's side of the contract.
template <class Src>
constexpr bool sample_check_source() {
  static_assert(std::is_trivially_copyable<Src>::value, "a source is trivially copyable");
  static_assert(std::is_same<decltype(std::declval<Src&>().start()), void>::value,
                "void start()");
  static_assert(std::is_same<decltype(std::declval<Src&>().first(
                                 std::declval<Rng&>(), std::declval<int*>())),
                             double>::value,
                "double first(Rng& r, int* row)");
  static_assert(std::is_same<decltype(std::declval<Src&>().step(
                                 std::declval<Rng&>(), std::declval<int*>())),
                             double>::value,
                "double step(Rng& r, int* row)");
  return true;
}

// Whether Src is a source BlockSource can take its rows in blocks from.
template <class Src>
constexpr bool sample_check_block_source() {
  static_assert(sample_check_source<Src>(), "a source");
  static_assert(std::is_same<decltype(std::declval<Src&>().draw(std::declval<Rng&>())),
                             int>::value,
                "int draw(Rng& r)");
  static_assert(std::is_same<decltype(std::declval<Src&>().at(0)), double>::value,
                "double at(int t)");
  return true;
}

// `count` paths of H >= 1 steps from the source, handed step by step to
// the visitor, as the contract above says. Source and visitor are copied
// in and out, so that their running values stay in registers.
template <class Src, class Vis>
void draw_paths(Rng& g, Src& source, int H, uint64_t count, Vis& visitor) {
  static_assert(sample_check_source<Src>(), "the source keeps the sampler's contract");
  static_assert(sample_check_visitor<Vis>(), "the visitor keeps the sampler's contract");
  Rng r = g;
  Src src = source;
  Vis v = visitor;
  for (uint64_t i = 0; i < count; i++) {
    src.start();
    v.start();
    int row;
    double S = src.first(r, &row);
    v.first(S, row);
    for (int m = 1; m < H; m++) {
      S = src.step(r, &row);
      v.step(m, S, row);
    }
    v.end();
  }
  g = r;
  source = src;
  visitor = v;
}

// What a call draws from: the fixed table or the recurrence's inputs.
struct Draws {
  bool fixed;
  uint64_t B;
  const FixedColumn* fixed_col;
  const RowColumn* row_col;
  Leverage lv;
  const double* coef;
  int nc;
  bool blocks;      // rows in blocks of the time order (block_step.h)
  uint64_t keep;    // then the threshold of block_keep_threshold
  const int* row_at;  // then the row at each time position, which the
                      // columns and coefficients are in the order of
  const int* succ;    // and the time position after each
};

template <int NC, class Vis>
void walk_recurrence(Rng& g, const Draws& d, int H, uint64_t count, Vis& v) {
  RecurrenceSource<NC> src{d.row_col, d.B, d.lv, d.coef, d.nc, 1.0};
  draw_paths(g, src, H, count, v);
}

template <int NC, class Vis>
void walk_recurrence_blocks(Rng& g, const Draws& d, int H, uint64_t count, Vis& v) {
  static_assert(sample_check_block_source<RecurrenceSource<NC>>(),
                "the source keeps the sampler's contract");
  BlockSource<RecurrenceSource<NC>> src{
      RecurrenceSource<NC>{d.row_col, d.B, d.lv, d.coef, d.nc, 1.0}, d.row_at,
      d.succ, d.keep, 0, 0, 0};
  draw_paths(g, src, H, count, v);
}

// `count` paths whose rows come in blocks of the table's time order.
template <class Vis>
void walk_blocks(Rng& g, const Draws& d, int H, uint64_t count, Vis& v) {
  static_assert(sample_check_block_source<FixedSource>(),
                "the source keeps the sampler's contract");
  if (d.fixed) {
    BlockSource<FixedSource> src{FixedSource{d.fixed_col, d.B}, d.row_at, d.succ, d.keep, 0, 0,
                                 0};
    draw_paths(g, src, H, count, v);
    return;
  }
  switch (d.nc) {
    case 1: walk_recurrence_blocks<1>(g, d, H, count, v); break;
    case 2: walk_recurrence_blocks<2>(g, d, H, count, v); break;
    case 3: walk_recurrence_blocks<3>(g, d, H, count, v); break;
    case 4: walk_recurrence_blocks<4>(g, d, H, count, v); break;
    default: walk_recurrence_blocks<0>(g, d, H, count, v); break;
  }
}

// `paths` paths in blocks, with an interrupt check after each block: R's
// own, or, on a thread of a parallel region, the region's (it returns
// early once the work is to stop).
template <class Vis>
void sample_all(Rng& g, const Draws& d, int H, uint64_t paths, Vis& v,
                KolvStop* stop = nullptr) {
  const uint64_t block = paths_per_check(H);
  for (uint64_t done = 0; done < paths;) {
    const uint64_t k = std::min(block, paths - done);
    if (d.blocks) {
      walk_blocks(g, d, H, k, v);
    } else if (d.fixed) {
      FixedSource src{d.fixed_col, d.B};
      draw_paths(g, src, H, k, v);
    } else {
      switch (d.nc) {
        case 1: walk_recurrence<1>(g, d, H, k, v); break;
        case 2: walk_recurrence<2>(g, d, H, k, v); break;
        case 3: walk_recurrence<3>(g, d, H, k, v); break;
        case 4: walk_recurrence<4>(g, d, H, k, v); break;
        default: walk_recurrence<0>(g, d, H, k, v); break;
      }
    }
    done += k;
    if (stop == nullptr)
      R_CheckUserInterrupt();
    else if (kolv_stop_due(stop))
      return;
  }
}

// The draws of a call: the alias table over the probabilities, and the
// fixed table's columns or the recurrence's coefficients, from R_alloc.
// With `row_at` (the row at each time position, for paths in blocks) the
// columns and coefficients are those of the rows in time order, so that
// column t is the row at time position t: the alias table is built over
// the probabilities in that order, and the fixed table's entries are those
// of the rows as they stand (each row's HPR moves with it).
Draws make_draws(const HprInputs& in, const double* prob, const int* row_at);

#endif
