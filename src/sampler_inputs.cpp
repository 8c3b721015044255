// The checked inputs of the sampler's entry points (sampler_inputs.h).
#include "sampler_inputs.h"

#include <climits>
#include <cstdio>

// Turns the R arguments of a sampling call into plain C++ values, stopping with an R error at the
// first one that fails. Arguments common to the sampling calls are gathered into a SampleInputs,
// while the block arguments go separately into a Draws, whose row order the alias table is later
// built on. Pointers kept from converted vectors rely on the protections counted in nprot, so the
// caller unprotects only once the drawing is over.
void describe(double x, char* buf, size_t size) {
  // R's NA is itself a NaN, so this test must come before ISNAN, which is true for both.
  if (R_IsNA(x))
    std::snprintf(buf, size, "NA");
  else if (ISNAN(x))
    std::snprintf(buf, size, "NaN");
  else if (std::isinf(x))
    std::snprintf(buf, size, "%sInf", x < 0 ? "-" : "");
  else
    std::snprintf(buf, size, "%.17g", x);
}

int read_horizon(SEXP horizon) {
  if (!(Rf_isInteger(horizon) || Rf_isReal(horizon)) || Rf_xlength(horizon) != 1)
    Rf_error("horizon must be one whole number of steps, at least 1");
  const double h = Rf_asReal(horizon);
  // Negating the whole condition refuses NaN too, since its comparisons are false; the upper bound
  // keeps the cast to int in range.
  if (!(h >= 1 && h <= INT_MAX && h == std::floor(h)))
    Rf_error("horizon must be one whole number of steps, at least 1 (and at "
             "most %d)",
             INT_MAX);
  return (int)h;
}

uint64_t read_paths(SEXP n) {
  if (!(Rf_isInteger(n) || Rf_isReal(n)) || Rf_xlength(n) != 1)
    Rf_error("n must be one whole number of paths, at least 1");
  const double v = Rf_asReal(n);
  if (!(v >= 1 && v <= MAX_PATHS && v == std::floor(v)))
    Rf_error("n must be one whole number of paths from 1 to 2^53");
  return (uint64_t)v;
}

void read_seed(SEXP seed, uint32_t w[4], int* nprot) {
  if (!(Rf_isInteger(seed) || Rf_isReal(seed)) || Rf_xlength(seed) != 4)
    Rf_error("seed must be 4 whole numbers in [0, 2^32)");
  SEXP s = kolv_as_double(seed, nprot);
  for (int k = 0; k < 4; k++) {
    const double v = REAL(s)[k];
    if (!(v >= 0 && v < 4294967296.0 && v == std::floor(v))) {
      char d[32];
      describe(v, d, sizeof d);
      Rf_error("seed must be 4 whole numbers in [0, 2^32); entry %d is %s",
               k + 1, d);
    }
    w[k] = (uint32_t)v;
  }
}

void check_prob(const double* p, R_xlen_t len, int nr) {
  // Comes before the loop, which reads nr entries of p.
  if (len != nr)
    Rf_error("prob has %lld entries, but outcomes has %d rows: one "
             "probability per row is needed",
             (long long)len, nr);
  double total = 0.0;
  for (int i = 0; i < nr; i++) {
    if (!(p[i] >= 0 && p[i] < INFINITY)) {
      char v[32];
      describe(p[i], v, sizeof v);
      Rf_error("prob entry %d is %s: probabilities must be finite and not "
               "negative",
               i + 1, v);
    }
    total = total + p[i];
  }
  // Finite entries can still overflow together: 1e308 twice sums to Inf. All zeros, or no rows,
  // give 0.
  if (!(total > 0 && total < INFINITY))
    Rf_error("prob must have a positive, finite sum");
}


void read_sample_inputs(SEXP object, SEXP horizon, SEXP n, SEXP seed,
                        SampleInputs* si, int* nprot) {
  kolv_check_class(object);
  kolv_hpr_inputs(object, &si->in, nprot);
  SEXP prob = kolv_as_double(kolv_element(object, KOLV_PROB), nprot);
  // Needs in.nr, which kolv_hpr_inputs has just filled.
  check_prob(REAL(prob), Rf_xlength(prob), si->in.nr);
  si->prob = REAL(prob);
  si->H = read_horizon(horizon);
  si->paths = read_paths(n);
  read_seed(seed, si->w, nprot);
}

void read_block(SEXP block, SEXP time, int B, Draws* d, int* nprot) {
  d->blocks = !Rf_isNull(block);
  d->keep = 0;
  d->row_at = nullptr;
  // A null row_at leaves the table in its natural row order.
  if (!d->blocks) return;
  if (!(Rf_isInteger(block) || Rf_isReal(block)) || Rf_xlength(block) != 1)
    Rf_error("block must be NULL or one mean block length, at least 1");
  const double b = Rf_asReal(block);
  if (!(b >= 1)) {
    char v[32];
    describe(b, v, sizeof v);
    Rf_error("block must be a mean block length of at least 1, not %s", v);
  }
  d->keep = block_keep_threshold(b);
  int* row_at = (int*)R_alloc(B > 0 ? (size_t)B : 1, sizeof(int));
  if (Rf_isNull(time)) {
    for (int i = 0; i < B; i++) row_at[i] = i;
  } else {
    if (!(Rf_isInteger(time) || Rf_isReal(time)) || Rf_xlength(time) != B)
      Rf_error("time must be NULL or hold the time position of each of the %d "
               "rows", B);
    const double* v = REAL(kolv_as_double(time, nprot));
    // -1 marks a time position no row has claimed yet, which is how a duplicate shows up below.
    for (int i = 0; i < B; i++) row_at[i] = -1;
    for (int i = 0; i < B; i++) {
      // The range tests run first, so the casts and the index into row_at stay in bounds. B
      // distinct positions below B leave no -1 behind.
      if (!(v[i] >= 0 && v[i] < B && v[i] == (double)(int)v[i]) ||
          row_at[(int)v[i]] >= 0) {
        char t[32];
        describe(v[i], t, sizeof t);
        Rf_error("time must be a permutation of 0 to %d; entry %d is %s", B - 1,
                 i + 1, t);
      }
      // Inverts the permutation: time 2, 0, 1 gives row_at 1, 2, 0.
      row_at[(int)v[i]] = i;
    }
  }
  d->row_at = row_at;
  int* succ = (int*)R_alloc(B > 0 ? (size_t)B : 1, sizeof(int));
  // The last position wraps to the first, so a block can run past the table's end: for B = 3, succ
  // is 1, 2, 0.
  for (int i = 0; i < B; i++) succ[i] = i + 1 == B ? 0 : i + 1;
  d->succ = succ;
}
