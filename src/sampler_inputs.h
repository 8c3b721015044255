// The checked inputs of the sampler's entry points: the readers of their R
// arguments, each raising an R error that names the argument and says what
// is wrong. They run in the entry point, before any work starts.
#ifndef KOLV_SAMPLER_INPUTS_H
#define KOLV_SAMPLER_INPUTS_H

#include <cstddef>
#include <cstdint>

#include "kolv.h"
#include "sampler_draws.h"

// 2^53: the most paths a call takes, so that every count is a whole double.
constexpr double MAX_PATHS = 9007199254740992.0;

// A double as R prints it in a message: NA, NaN, Inf, -Inf or %.17g.
void describe(double x, char* buf, size_t size);

// The horizon: one whole number of steps from 1 to INT_MAX.
int read_horizon(SEXP horizon);

// The number of paths: one whole number from 1 to 2^53.
uint64_t read_paths(SEXP n);

// The four seed words, whole numbers in [0, 2^32), into w.
void read_seed(SEXP seed, uint32_t w[4], int* nprot);

// The nr probabilities: one per row, finite, not negative, with a positive,
// finite sum.
void check_prob(const double* p, R_xlen_t len, int nr);

// The inputs every sampling entry point reads, checked, in this order: the
// class, the HPR inputs, prob, horizon, n and seed.
struct SampleInputs {
  HprInputs in;
  const double* prob;
  int H;
  uint64_t paths;
  uint32_t w[4];
};

void read_sample_inputs(SEXP object, SEXP horizon, SEXP n, SEXP seed,
                        SampleInputs* si, int* nprot);

// How the rows of a path come: NULL, independently; a mean block length
// b >= 1 (a NaN is refused, Inf allowed: one block), in blocks of the
// table's time order. `time` gives the time position of each of the B rows,
// 0-based, a permutation of 0 to B - 1 (for a table whose rows stand in
// another order); NULL: the rows stand in time order. Sets d->blocks,
// d->keep and d->row_at, the row at each time position (and d->succ, the
// position after each).
void read_block(SEXP block, SEXP time, int B, Draws* d, int* nprot);

#endif
