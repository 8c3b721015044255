// kolv_sample_paths: n random paths of H steps whose rows are drawn by
// their probabilities, and per step the number of paths that have fallen to
// each loss level (from the start and from the running peak), touched the
// profit target, and stand at or above it; kolv_sample_paths_block the
// same with the rows of each path in blocks of the table's time order, and
// kolv_sample_blocks the counts of many blocks of paths on threads. The
// paths are drawn as sampler_draws.h says.
//
// Per path, with G the product 1.0 * S[0] * ... * S[m] (the equity after
// step m; the equity kolv_sample_equity returns), target = adjust[2] + 1
// and the fail level 1 - lossLevel for each loss level given (failure.h
// gives the rule):
//  - fail_start[m]: paths with level >= v at some step <= m, v the running
//    product S[0] * ... (this is G: 1.0 * S[0] is S[0]);
//  - fail_peak[m]: the same with the product capped at 1 before every
//    multiply from step 1 on (a NaN stays), the drawdown from the peak;
//  - touch[m]: paths with G >= target at some step <= m;
//  - reach[m]: paths with G >= target at step m.
// A NaN never fails and never reaches the target. The first failing and
// first touching steps go into histograms, summed into the per-step counts
// at the end. With one loss level fail_start and fail_peak are vectors of H
// counts; with L of them, H x L matrices, column f the counts of level f,
// the same as a call with that level alone.
#include "kolv.h"
#include "failure.h"
#include "sampler_draws.h"
#include "sampler_inputs.h"
#include "threads.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <atomic>
#include <climits>
#include <cstring>

namespace {

// v < r ? v : r, without a branch: a NaN v leaves r, a NaN r stays.
inline double min_keep(double v, double r) {
#ifdef __SSE2__
  return _mm_cvtsd_f64(_mm_min_sd(_mm_set_sd(v), _mm_set_sd(r)));
#else
  return v < r ? v : r;
#endif
}

// The counts of one fail level. The running values of a path: G and vp start
// at 1.0, so that step 0 caps 1.0 to 1.0 and multiplies, and 1.0 * S is S.
// The first failing (touching) step is the number of steps after which the
// path has not yet failed (touched): H when it never does. Histograms have
// H + 1 entries, the last for "never".
struct OneFloor {
  double level, target;  // the fail level (failure.h) and the target
  uint64_t* first_fail_start;
  uint64_t* first_fail_peak;
  uint64_t* first_touch;
  uint64_t* reach;
  double G, vp;
  int fs, fp, tc;   // steps so far without the event
  bool ls, lp, lt;  // the event has not happened yet

  inline void start() {
    G = 1.0;
    vp = 1.0;
    fs = fp = tc = 0;
    ls = lp = lt = true;
  }
  inline void first(double S, int row) { step(0, S, row); }
  inline void step(int m, double S, int) {
    G = G * S;
    vp = kolv_fail_carry<false>(vp, S);
    const bool hit = G >= target;
    ls = ls & !kolv_fallen(level, G);
    lp = lp & !kolv_fallen(level, vp);
    lt = lt & !hit;
    fs += ls;
    fp += lp;
    tc += lt;
    reach[m] += hit;
  }
  inline void end() {
    first_fail_start[fs]++;
    first_fail_peak[fp]++;
    first_touch[tc]++;
  }
};

// The first m in [0, H) at which a path at low[m] has fallen to `level`,
// or H; low[] holds running minima, so the test, once true, stays true.
inline int first_at_or_below(const double* low, int H, double level) {
  int lo = 0, len = H;
  while (len > 0) {
    const int half = len >> 1;
    if (kolv_fallen(level, low[lo + half])) {
      len = half;
    } else {
      lo = lo + half + 1;
      len = len - half - 1;
    }
  }
  return lo;
}

// The counts of several fail levels. Per step the path keeps the running
// minima of G and of vp, over the values that are not NaN (a NaN stays once
// it appears, so those form the start of the path); a path has fallen to a
// level at the first step where the level is at or above that minimum,
// which is the first step where it is at or above the value itself. Per
// level, the failing step is found
// at the path's end by bisection over the minima. A path whose first value
// is NaN keeps a NaN minimum and never fails.
struct Floors {
  const double* levels;  // the fail levels (failure.h)
  int L, H;
  double target;
  uint64_t* first_fail_start;  // L blocks of H + 1
  uint64_t* first_fail_peak;
  uint64_t* first_touch;
  uint64_t* reach;
  double* low_start;  // H running minima of the current path
  double* low_peak;
  double G, vp, ls, lp;
  int tc;
  bool lt;

  inline void start() {
    G = 1.0;
    vp = 1.0;
    tc = 0;
    lt = true;
  }
  inline void touch(int m) {
    const bool hit = G >= target;
    lt = lt & !hit;
    tc += lt;
    reach[m] += hit;
  }
  inline void first(double S, int) {
    G = G * S;
    vp = kolv_fail_carry<false>(vp, S);
    ls = G;
    lp = vp;
    low_start[0] = ls;
    low_peak[0] = lp;
    touch(0);
  }
  inline void step(int m, double S, int) {
    G = G * S;
    vp = kolv_fail_carry<false>(vp, S);
    ls = min_keep(G, ls);
    lp = min_keep(vp, lp);
    low_start[m] = ls;
    low_peak[m] = lp;
    touch(m);
  }
  inline void end() {
    const size_t hn = (size_t)H + 1;
    for (int f = 0; f < L; f++) {
      first_fail_start[f * hn + first_at_or_below(low_start, H, levels[f])]++;
      first_fail_peak[f * hn + first_at_or_below(low_peak, H, levels[f])]++;
    }
    first_touch[tc]++;
  }
};

// out[m] = the sum of hist[0..m], as doubles (exact below 2^53).
void cumulate(const uint64_t* hist, int H, double* out) {
  uint64_t s = 0;
  for (int m = 0; m < H; m++) {
    s += hist[m];
    out[m] = (double)s;
  }
}

// What the counts of a stream of paths are taken over: the draws, the
// horizon, the fail levels and the target.
struct StreamCounts {
  Draws d;
  int H, L;
  const double* levels;
  double target;
};

// Entries of the histograms of kolv_sample_paths: first failures per fail
// level (L blocks of H + 1, from the start and from the peak), first
// touches (H + 1) and reaches (H, in a block of H + 1).
inline size_t hist_size(int L, int H) { return (2 * (size_t)L + 2) * ((size_t)H + 1); }

// Adds to `hist` the counts of `paths` paths drawn from g; `low` is scratch
// of 2 H doubles. With a stop (a parallel region's), returns early once the
// work is to stop.
void count_stream(const StreamCounts& c, Rng g, uint64_t paths, uint64_t* hist,
                  double* low, KolvStop* stop) {
  const int H = c.H, L = c.L;
  const size_t hn = (size_t)H + 1;
  uint64_t* ffs = hist;
  uint64_t* ffp = hist + (size_t)L * hn;
  uint64_t* ft = hist + 2 * (size_t)L * hn;
  uint64_t* reach = ft + hn;
  if (L == 1) {
    OneFloor v;
    v.level = c.levels[0];
    v.target = c.target;
    v.first_fail_start = ffs;
    v.first_fail_peak = ffp;
    v.first_touch = ft;
    v.reach = reach;
    v.start();
    sample_all(g, c.d, H, paths, v, stop);
  } else {
    Floors v;
    v.levels = c.levels;
    v.L = L;
    v.H = H;
    v.target = c.target;
    v.first_fail_start = ffs;
    v.first_fail_peak = ffp;
    v.first_touch = ft;
    v.reach = reach;
    v.low_start = low;
    v.low_peak = low + H;
    v.G = v.vp = v.ls = v.lp = 1.0;
    v.start();
    sample_all(g, c.d, H, paths, v, stop);
  }
}

// The result of the counts entry points: the list fail_start, fail_peak
// (H x L matrices when there are several loss levels, else vectors of H),
// touch, reach and n (the number of paths); `out` gets the four count
// vectors' data. Adds what it protects to *nprot.
SEXP counts_result(int H, int L, double n, double* out[4], int* nprot) {
  static const char* names[] = {"fail_start", "fail_peak", "touch", "reach",
                                "n", ""};
  SEXP result = PROTECT(Rf_mkNamed(VECSXP, names));
  (*nprot)++;
  for (int k = 0; k < 4; k++) {
    SEXP v = PROTECT(k < 2 && L > 1 ? Rf_allocMatrix(REALSXP, H, L)
                                    : Rf_allocVector(REALSXP, H));
    (*nprot)++;
    SET_VECTOR_ELT(result, k, v);
    out[k] = REAL(v);
  }
  SEXP n_out = PROTECT(Rf_ScalarReal(n));
  (*nprot)++;
  SET_VECTOR_ELT(result, 4, n_out);
  return result;
}

// The per-step counts of the histograms, into the four result vectors.
void counts_out(const uint64_t* hist, int L, int H, double* const out[4]) {
  const size_t hn = (size_t)H + 1;
  const uint64_t* ffs = hist;
  const uint64_t* ffp = hist + (size_t)L * hn;
  const uint64_t* ft = hist + 2 * (size_t)L * hn;
  const uint64_t* reach = ft + hn;
  for (int f = 0; f < L; f++) {
    cumulate(ffs + f * hn, H, out[0] + (size_t)f * H);
    cumulate(ffp + f * hn, H, out[1] + (size_t)f * H);
  }
  cumulate(ft, H, out[2]);
  for (int m = 0; m < H; m++) out[3][m] = (double)reach[m];
}

SEXP sample_paths(SEXP object, SEXP horizon, SEXP n, SEXP lossLevel, SEXP seed,
                  SEXP block, SEXP time) {
  int nprot = 0;
  SampleInputs si;
  read_sample_inputs(object, horizon, n, seed, &si, &nprot);
  Draws blocking;
  read_block(block, time, si.in.nr, &blocking, &nprot);
  SEXP loss = kolv_as_double(lossLevel, &nprot);
  const R_xlen_t nl = Rf_xlength(loss);
  if (nl < 1 || nl > INT_MAX)
    Rf_error("lossLevel must hold at least one loss level");
  const int L = (int)nl;
  const int H = si.H;
  const double target = si.in.adjust[2] + 1;

  double* out[4];
  SEXP result = counts_result(H, L, (double)si.paths, out, &nprot);

  // Histograms: first failures per fail level (L blocks of H + 1, from the start
  // and from the peak), first touches (H + 1) and reaches (H).
  const size_t hs = hist_size(L, H);
  uint64_t* hist = (uint64_t*)R_alloc(hs, sizeof(uint64_t));
  std::memset(hist, 0, hs * sizeof(uint64_t));
  double* levels = (double*)R_alloc(L, sizeof(double));
  for (int f = 0; f < L; f++) levels[f] = kolv_fail_level(REAL(loss)[f]);
  double* low = (double*)R_alloc(2 * (size_t)H, sizeof(double));
  Draws d = make_draws(si.in, si.prob, blocking.row_at);
  d.blocks = blocking.blocks;
  d.keep = blocking.keep;
  d.succ = blocking.succ;
  const StreamCounts sc{d, H, L, levels, target};
  count_stream(sc, rng_seeded(si.w), si.paths, hist, low, nullptr);
  counts_out(hist, L, H, out);
  UNPROTECT(nprot);
  return result;
}

}  // namespace

// kolv_sample_blocks: the counts of kolv_sample_paths over k blocks of
// paths, block b of sizes[b] paths drawn from its seed words seeds[4 b ..
// 4 b + 3], the same as the sum of k calls of kolv_sample_paths. Given only
// four seed words for k blocks, block 0 draws from them and each later
// block from the generator of the block before jumped 2^128 draws on (one
// stream of those words, cut into blocks by the sizes alone). The blocks
// run on up to `threads` threads, each block on one; the counts are whole
// numbers, so their sum is the same whichever thread counted which block.
// `block` and `time` are those of kolv_sample_paths_block (NULL: rows
// drawn independently).
SEXP kolv_sample_blocks(SEXP object, SEXP horizon, SEXP sizes, SEXP lossLevel,
                        SEXP seeds, SEXP block, SEXP time, SEXP threads) {
  int nprot = 0;
  SampleInputs si;
  kolv_check_class(object);
  kolv_hpr_inputs(object, &si.in, &nprot);
  SEXP prob = kolv_as_double(kolv_element(object, KOLV_PROB), &nprot);
  check_prob(REAL(prob), Rf_xlength(prob), si.in.nr);
  si.prob = REAL(prob);
  Draws blocking;
  read_block(block, time, si.in.nr, &blocking, &nprot);
  const int H = read_horizon(horizon);
  SEXP sz = kolv_as_double(sizes, &nprot);
  const R_xlen_t nb = Rf_xlength(sz);
  if (nb < 1 || nb > INT_MAX)
    Rf_error("sizes must hold at least one block size");
  const int k = (int)nb;
  uint64_t* size = (uint64_t*)R_alloc(k, sizeof(uint64_t));
  double total = 0;
  for (int b = 0; b < k; b++) {
    const double v = REAL(sz)[b];
    if (!(v >= 1 && v <= 9007199254740992.0 && v == std::floor(v)))
      Rf_error("sizes must be whole numbers of paths from 1 to 2^53; entry %d is not", b + 1);
    size[b] = (uint64_t)v;
    total += v;
  }
  if (!(total <= 9007199254740992.0))
    Rf_error("sizes must add up to at most 2^53 paths");
  SEXP sd = kolv_as_double(seeds, &nprot);
  const R_xlen_t nw = Rf_xlength(sd);
  if (nw != 4 * (R_xlen_t)k && nw != 4)
    Rf_error("seeds must hold 4 seed words, or 4 for each of the %d blocks", k);
  uint32_t* w = (uint32_t*)R_alloc(nw, sizeof(uint32_t));
  for (R_xlen_t i = 0; i < nw; i++) {
    const double v = REAL(sd)[i];
    if (!(v >= 0 && v < 4294967296.0 && v == std::floor(v)))
      Rf_error("seeds must be whole numbers in [0, 2^32); entry %d is not", (int)i + 1);
    w[i] = (uint32_t)v;
  }
  Rng* gen = (Rng*)R_alloc(k, sizeof(Rng));
  for (int b = 0; b < k; b++)
    gen[b] = nw == 4 ? (b == 0 ? rng_seeded(w) : rng_jumped(gen[b - 1]))
                     : rng_seeded(w + 4 * (size_t)b);
  SEXP loss = kolv_as_double(lossLevel, &nprot);
  const R_xlen_t nl = Rf_xlength(loss);
  if (nl < 1 || nl > INT_MAX)
    Rf_error("lossLevel must hold at least one loss level");
  const int L = (int)nl;
  const KolvThreads asked = kolv_read_threads(threads);
  const double target = si.in.adjust[2] + 1;

  double* out[4];
  SEXP result = counts_result(H, L, total, out, &nprot);

  double* levels = (double*)R_alloc(L, sizeof(double));
  for (int f = 0; f < L; f++) levels[f] = kolv_fail_level(REAL(loss)[f]);
  Draws d = make_draws(si.in, si.prob, blocking.row_at);
  d.blocks = blocking.blocks;
  d.keep = blocking.keep;
  d.succ = blocking.succ;
  const StreamCounts sc{d, H, L, levels, target};
  // About a millisecond of work: some 3.5e5 path-steps.
  const int nt = kolv_threads_for(asked, k, total * H, 3.5e5);
  const size_t hs = hist_size(L, H);
  uint64_t* hist = (uint64_t*)R_alloc(hs * nt, sizeof(uint64_t));
  std::memset(hist, 0, hs * nt * sizeof(uint64_t));
  double* low = (double*)R_alloc(2 * (size_t)H * nt, sizeof(double));
  if (nt == 1) {
    for (int b = 0; b < k; b++)
      count_stream(sc, gen[b], size[b], hist, low, nullptr);
  } else {
    KolvStop stop;
    kolv_stop_init(&stop);
    std::atomic<int> finished(0);
#pragma omp parallel num_threads(nt)
    {
#pragma omp for schedule(dynamic, 1) nowait
      for (int b = 0; b < k; b++) {
        if (stop.interrupted.load(std::memory_order_relaxed) == 0) {
          const int t = kolv_thread_num();
          count_stream(sc, gen[b], size[b], hist + hs * t,
                       low + 2 * (size_t)H * t, &stop);
        }
        finished.fetch_add(1);
      }
      kolv_stop_wait(&stop, &finished, k);
    }
    kolv_stop_raise(&stop);
    for (int t = 1; t < nt; t++)
      for (size_t i = 0; i < hs; i++) hist[i] += hist[hs * t + i];
  }
  counts_out(hist, L, H, out);
  UNPROTECT(nprot);
  return result;
}

SEXP kolv_sample_paths(SEXP object, SEXP horizon, SEXP n, SEXP lossLevel,
                       SEXP seed) {
  return sample_paths(object, horizon, n, lossLevel, seed, R_NilValue, R_NilValue);
}

SEXP kolv_sample_paths_block(SEXP object, SEXP horizon, SEXP n, SEXP lossLevel,
                             SEXP seed, SEXP block, SEXP time) {
  return sample_paths(object, horizon, n, lossLevel, seed, block, time);
}
