// kolv_sample_paths: n random paths of H steps whose rows are drawn by
// their probabilities, and per step the number of paths that have fallen to
// the loss level (from the start and from the running peak), touched the
// profit target, and stand at or above it.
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
// are never drawn.
//
// Step HPRs. With both leverage exponents exactly 0 (a NaN counts as not
// 0) a step on row i is the entry i of the combined HPR table of the
// natural row order, as hpr(object, TRUE, NULL) gives it (rows after the
// table's running equity has fallen to zero or below yield 0). Otherwise
// they come from the running-equity recurrence of hpr, with the path as its
// row order, step by step as the path is drawn: the same operations in the
// same order, so the same bits, as hpr on that order.
//
// Per path, with G the product 1.0 * S[0] * ... * S[m] (the final equity of
// a horizon of m + 1 steps), target = adjust[2] + 1 and floor =
// 1 - lossLevel:
//  - fail_start[m]: paths with floor >= v at some step <= m, v the running
//    product S[0] * ... (this is G: 1.0 * S[0] is S[0]);
//  - fail_peak[m]: the same with the product capped at 1 before every
//    multiply from step 1 on (a NaN stays), the drawdown from the peak;
//  - touch[m]: paths with G >= target at some step <= m;
//  - reach[m]: paths with G >= target at step m.
// A NaN never fails and never reaches the target. The first failing and
// first touching steps go into histograms, summed into the per-step counts
// at the end.
#include "kolv.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Paths between two interrupt checks: 10,000, or fewer on long horizons so
// that a check comes at least every 2^22 path-steps.
constexpr uint64_t PATHS_PER_CHECK = 10000;
constexpr uint64_t STEPS_PER_CHECK = 1 << 22;
inline uint64_t paths_per_check(int H) {
  return std::max<uint64_t>(1, std::min<uint64_t>(PATHS_PER_CHECK,
                                                  STEPS_PER_CHECK / (uint64_t)H));
}

inline uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

inline uint64_t splitmix64(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

struct Rng {
  uint64_t s0, s1, s2, s3;
  inline uint64_t next() {
    const uint64_t result = rotl(s0 + s3, 23) + s0;
    const uint64_t t = s1 << 17;
    s2 ^= s0;
    s3 ^= s1;
    s1 ^= s2;
    s0 ^= s3;
    s2 ^= t;
    s3 = rotl(s3, 45);
    return result;
  }
};

Rng rng_seeded(const uint32_t w[4]) {
  Rng g;
  uint64_t x = ((uint64_t)w[0] << 32) | w[1];
  g.s0 = splitmix64(x);
  g.s1 = splitmix64(x);
  x = ((uint64_t)w[2] << 32) | w[3];
  g.s2 = splitmix64(x);
  g.s3 = splitmix64(x);
  return g;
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
                 int* small, int* large) {
  double total = 0.0;
  for (int i = 0; i < B; i++) total = total + p[i];
  int ns = 0, nl = 0, heaviest = 0;
  for (int i = 0; i < B; i++) {
    q[i] = (p[i] / total) * B;
    if (p[i] > p[heaviest]) heaviest = i;
    if (q[i] < 1)
      small[ns++] = i;
    else
      large[nl++] = i;
  }
  const double two64 = 18446744073709551616.0;
  while (ns > 0 && nl > 0) {
    const int s = small[--ns];
    const int l = large[nl - 1];
    thr[s] = (uint64_t)(q[s] * two64);  // q[s] < 1: below 2^64
    alias[s] = l;
    q[l] = (q[l] + q[s]) - 1;
    if (q[l] < 1) {
      nl--;
      small[ns++] = l;
    }
  }
  // What is left has a share of 1 up to rounding, and keeps it whole; a
  // row of probability 0 left over by rounding gives its column away.
  for (int k = 0; k < nl; k++) {
    thr[large[k]] = 0;
    alias[large[k]] = large[k];
  }
  for (int k = 0; k < ns; k++) {
    const int s = small[k];
    thr[s] = 0;
    alias[s] = p[s] > 0 ? s : heaviest;
  }
}

// Per-step counts and first-event histograms of one call. Histograms have
// H + 1 entries, the last for "never".
struct Counts {
  uint64_t* first_fail_start;
  uint64_t* first_fail_peak;
  uint64_t* first_touch;
  uint64_t* reach;
};

// One fixed-table column: its threshold and the HPRs of its own row and of
// its alias row.
struct FixedColumn {
  uint64_t thr;
  uint64_t unused;
  double S[2];
};

// One recurrence column: its threshold and its own and alias rows.
struct RowColumn {
  uint64_t thr;
  int row[2];
};

struct Tests {
  double floor, target;
  int H;
};

// The running values of one path. vp starts at 1.0: step 0 then caps 1.0
// to 1.0 and multiplies, and 1.0 * S is S. The first failing (touching)
// step is the number of steps after which the path has not yet failed
// (touched): H when it never does.
struct PathState {
  double G, vp;
  int fs, fp, tc;        // steps so far without the event
  bool ls, lp, lt;       // the event has not happened yet
};

inline PathState path_start() { return {1.0, 1.0, 0, 0, 0, true, true, true}; }

// vp > 1 ? 1 : vp, without a branch; a NaN vp stays.
inline double cap_at_one(double vp) {
#ifdef __SSE2__
  return _mm_cvtsd_f64(_mm_min_sd(_mm_set_sd(1.0), _mm_set_sd(vp)));
#else
  return vp > 1 ? 1.0 : vp;
#endif
}

inline void count_step(const Tests& t, int m, double S, PathState& p,
                       uint64_t* reach) {
  p.G = p.G * S;
  p.vp = cap_at_one(p.vp) * S;
  const bool hit = p.G >= t.target;
  p.ls = p.ls & !(t.floor >= p.G);
  p.lp = p.lp & !(t.floor >= p.vp);
  p.lt = p.lt & !hit;
  p.fs += p.ls;
  p.fp += p.lp;
  p.tc += p.lt;
  reach[m] += hit;
}

inline void end_path(const PathState& p, const Counts& c) {
  c.first_fail_start[p.fs]++;
  c.first_fail_peak[p.fp]++;
  c.first_touch[p.tc]++;
}

// `count` paths from the fixed table.
void sample_fixed(Rng& g, const FixedColumn* col, uint64_t B, const Tests& t,
                  uint64_t count, const Counts& c) {
  Rng r = g;
  const int H = t.H;
  for (uint64_t i = 0; i < count; i++) {
    PathState p = path_start();
    for (int m = 0; m < H; m++) {
      uint64_t frac;
      const FixedColumn& e = col[draw_column(r.next(), B, &frac)];
      const double S = e.S[frac >= e.thr];
      count_step(t, m, S, p, c.reach);
    }
    end_path(p, c);
  }
  g = r;
}

// `count` paths through the running-equity recurrence; coef[row * nc + j] =
// (fraction[j] * outcome(row, j)) / -worstLoss[j]. NC > 0 fixes the number
// of components at compile time.
template <int NC>
void sample_recurrence(Rng& g, const RowColumn* col, uint64_t B,
                       const Tests& t, const Leverage& lv, const double* coef,
                       int nc_run, uint64_t count, const Counts& c) {
  Rng r = g;
  const int H = t.H;
  const int nc = NC > 0 ? NC : nc_run;
  for (uint64_t i = 0; i < count; i++) {
    PathState p = path_start();
    double equity = 1.0;
    for (int m = 0; m < H; m++) {
      uint64_t frac;
      const RowColumn& e = col[draw_column(r.next(), B, &frac)];
      const int row = e.row[frac >= e.thr];
      double S = 0;
      if (!(equity <= 0)) {
        const double mult = kolv_multiplier(lv, equity);
        const double* k = coef + (std::ptrdiff_t)row * nc;
        double sum = 0.0;
        for (int j = 0; j < nc; j++) sum = sum + k[j] * mult;
        const double v = 1 + sum;
        S = v < 0 ? 0 : v;
        equity = equity + sum * equity;  // the unfloored sum
      }
      count_step(t, m, S, p, c.reach);
    }
    end_path(p, c);
  }
  g = r;
}

void sample_recurrence_any(Rng& g, const RowColumn* col, uint64_t B,
                           const Tests& t, const Leverage& lv,
                           const double* coef, int nc, uint64_t count,
                           const Counts& c) {
  switch (nc) {
    case 1: return sample_recurrence<1>(g, col, B, t, lv, coef, nc, count, c);
    case 2: return sample_recurrence<2>(g, col, B, t, lv, coef, nc, count, c);
    case 3: return sample_recurrence<3>(g, col, B, t, lv, coef, nc, count, c);
    case 4: return sample_recurrence<4>(g, col, B, t, lv, coef, nc, count, c);
    default: return sample_recurrence<0>(g, col, B, t, lv, coef, nc, count, c);
  }
}

// out[m] = the sum of hist[0..m], as doubles (exact below 2^53).
void cumulate(const uint64_t* hist, int H, double* out) {
  uint64_t s = 0;
  for (int m = 0; m < H; m++) {
    s += hist[m];
    out[m] = (double)s;
  }
}

// 2^53: the most paths a call takes, so that every count is a whole double.
constexpr double MAX_PATHS = 9007199254740992.0;

// A double as R prints it in a message: NA, NaN, Inf, -Inf or %.17g.
void describe(double x, char* buf, size_t size) {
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
  if (!(total > 0 && total < INFINITY))
    Rf_error("prob must have a positive, finite sum");
}

}  // namespace

SEXP kolv_sample_paths(SEXP object, SEXP horizon, SEXP n, SEXP lossLevel,
                       SEXP seed) {
  kolv_check_class(object);
  int nprot = 0;
  HprInputs in;
  kolv_hpr_inputs(object, &in, &nprot);
  SEXP prob = kolv_as_double(kolv_element(object, KOLV_PROB), &nprot);
  check_prob(REAL(prob), Rf_xlength(prob), in.nr);
  const int H = read_horizon(horizon);
  const uint64_t paths = read_paths(n);
  uint32_t w[4];
  read_seed(seed, w, &nprot);
  Tests t;
  t.floor = 1 - Rf_asReal(lossLevel);
  t.target = in.adjust[2] + 1;
  t.H = H;

  static const char* names[] = {"fail_start", "fail_peak", "touch", "reach",
                                "n", ""};
  SEXP result = PROTECT(Rf_mkNamed(VECSXP, names));
  nprot++;
  double* out[4];
  for (int k = 0; k < 4; k++) {
    SEXP v = PROTECT(Rf_allocVector(REALSXP, H));
    nprot++;
    SET_VECTOR_ELT(result, k, v);
    out[k] = REAL(v);
  }
  SEXP n_out = PROTECT(Rf_ScalarReal((double)paths));
  nprot++;
  SET_VECTOR_ELT(result, 4, n_out);

  // Scratch: the alias table (B columns) and the histograms (H + 1 each).
  const int B = in.nr;
  uint64_t* thr = (uint64_t*)R_alloc(B, sizeof(uint64_t));
  int* alias = (int*)R_alloc(B, sizeof(int));
  double* q = (double*)R_alloc(B, sizeof(double));
  int* small = (int*)R_alloc(B, sizeof(int));
  int* large = (int*)R_alloc(B, sizeof(int));
  build_alias(REAL(prob), B, thr, alias, q, small, large);

  Counts c;
  const size_t hn = (size_t)H + 1;
  uint64_t* hist = (uint64_t*)R_alloc(4 * hn, sizeof(uint64_t));
  std::memset(hist, 0, 4 * hn * sizeof(uint64_t));
  c.first_fail_start = hist;
  c.first_fail_peak = hist + hn;
  c.first_touch = hist + 2 * hn;
  c.reach = hist + 3 * hn;

  const Leverage lv = kolv_leverage(in.adjust);
  const bool fixed = in.adjust[0] == 0 && in.adjust[1] == 0;
  Rng g = rng_seeded(w);
  const uint64_t Bu = (uint64_t)B;
  const uint64_t block = paths_per_check(H);

  if (fixed) {
    int* order = (int*)R_alloc(B, sizeof(int));
    for (int i = 0; i < B; i++) order[i] = i;
    double* T = (double*)R_alloc(B, sizeof(double));
    hpr_fill(in, order, B, true, 1, T);
    FixedColumn* col = (FixedColumn*)R_alloc(B, sizeof(FixedColumn));
    for (int i = 0; i < B; i++) {
      col[i].thr = thr[i];
      col[i].unused = 0;
      col[i].S[0] = T[i];
      col[i].S[1] = T[alias[i]];
    }
    for (uint64_t done = 0; done < paths;) {
      const uint64_t k = std::min(block, paths - done);
      sample_fixed(g, col, Bu, t, k, c);
      done += k;
      R_CheckUserInterrupt();
    }
  } else {
    const int nc = in.nc;
    double* coef = (double*)R_alloc((size_t)B * (nc > 0 ? nc : 1), sizeof(double));
    for (int i = 0; i < B; i++)
      for (int j = 0; j < nc; j++)
        coef[(std::ptrdiff_t)i * nc + j] =
            (in.fraction[j] * in.outcomes[i + (std::ptrdiff_t)j * B]) /
            (-in.worstLoss[j]);
    RowColumn* col = (RowColumn*)R_alloc(B, sizeof(RowColumn));
    for (int i = 0; i < B; i++) {
      col[i].thr = thr[i];
      col[i].row[0] = i;
      col[i].row[1] = alias[i];
    }
    for (uint64_t done = 0; done < paths;) {
      const uint64_t k = std::min(block, paths - done);
      sample_recurrence_any(g, col, Bu, t, lv, coef, nc, k, c);
      done += k;
      R_CheckUserInterrupt();
    }
  }

  cumulate(c.first_fail_start, H, out[0]);
  cumulate(c.first_fail_peak, H, out[1]);
  cumulate(c.first_touch, H, out[2]);
  for (int m = 0; m < H; m++) out[3][m] = (double)c.reach[m];
  UNPROTECT(nprot);
  return result;
}
