// kolv_sample_equity: the equities of n random paths of H steps whose rows
// are drawn by their probabilities (sampler_draws.h; the same paths as
// kolv_sample_paths from the same seed), every one, or per step the order
// statistics of given ranks, exactly, in memory that does not grow with
// n * H (equity_quantiles.h). kolv_sample_equity_block: the same with the
// rows of each path in blocks of the table's time order.
#include "kolv.h"
#include "avx2.h"
#include "equity_quantiles.h"
#include "sampler_draws.h"
#include "sampler_inputs.h"
#include "threads.h"

#include <cmath>

namespace {

// Every path's rows (1-based) and equities G after each step, into n x H
// matrices.
struct Record {
  int* rows;
  double* equity;
  uint64_t n, i;
  double G;
  inline void start() { G = 1.0; }
  inline void first(double S, int row) { step(0, S, row); }
  inline void step(int m, double S, int row) {
    G = G * S;
    const size_t at = (size_t)i + (size_t)m * n;
    rows[at] = row + 1;
    equity[at] = G;
  }
  inline void end() { i++; }
};

// The most doubles the buffers of one group of steps hold together
// (128 MiB), unless one step alone needs more.
constexpr double BUFFER_BUDGET = 16777216.0;

// The most entries kolv_sample_equity returns when it returns every path.
constexpr double MAX_RECORD = 134217728.0;  // 2^27

SEXP sample_equity(SEXP object, SEXP horizon, SEXP n, SEXP ranks, SEXP seed,
                   SEXP spread, SEXP block, SEXP time, SEXP threads) {
  int nprot = 0;
  SampleInputs si;
  read_sample_inputs(object, horizon, n, seed, &si, &nprot);
  Draws blocking;
  read_block(block, time, si.in.nr, &blocking, &nprot);
  const int H = si.H;
  const uint64_t N = si.paths;
  Draws d = make_draws(si.in, si.prob, blocking.row_at);
  d.blocks = blocking.blocks;
  d.keep = blocking.keep;
  d.succ = blocking.succ;
  Rng g = rng_seeded(si.w);

  if (Rf_isNull(ranks)) {
    if ((double)N * H > MAX_RECORD)
      Rf_error("n * horizon must be at most 2^27 to return every path");
    static const char* names[] = {"rows", "equity", ""};
    SEXP result = PROTECT(Rf_mkNamed(VECSXP, names));
    nprot++;
    SEXP rows = PROTECT(Rf_allocMatrix(INTSXP, (int)N, H));
    nprot++;
    SET_VECTOR_ELT(result, 0, rows);
    SEXP eq = PROTECT(Rf_allocMatrix(REALSXP, (int)N, H));
    nprot++;
    SET_VECTOR_ELT(result, 1, eq);
    Record v{INTEGER(rows), REAL(eq), N, 0, 1.0};
    sample_all(g, d, H, N, v);
    UNPROTECT(nprot);
    return result;
  }

  if (!(Rf_isInteger(ranks) || Rf_isReal(ranks)) || Rf_xlength(ranks) < 1 ||
      Rf_xlength(ranks) > 10000)
    Rf_error("ranks must be 1 to 10000 whole numbers from 1 to n");
  SEXP rk = kolv_as_double(ranks, &nprot);
  const int T = (int)Rf_xlength(rk);
  for (int t = 0; t < T; t++) {
    const double k = REAL(rk)[t];
    if (!(k >= 1 && k <= (double)N && k == std::floor(k))) {
      char v[32];
      describe(k, v, sizeof v);
      Rf_error("ranks must be whole numbers from 1 to n; entry %d is %s", t + 1, v);
    }
  }
  // spread: NULL, or z, or z and the budget of a group's buffers in doubles.
  double z = 6, budget = BUFFER_BUDGET;
  if (!Rf_isNull(spread)) {
    SEXP sp = kolv_as_double(spread, &nprot);
    const R_xlen_t ns = Rf_xlength(sp);
    if (ns < 1 || ns > 2) Rf_error("spread must be a positive number, or two");
    z = REAL(sp)[0];
    if (ns == 2) budget = REAL(sp)[1];
    if (!(z > 0 && z < INFINITY && budget > 0))
      Rf_error("spread must be a positive number, or two");
  }
  if ((double)H * T > 4194304.0)
    Rf_error("horizon * length(ranks) must be at most 2^22");
  const KolvThreads asked = Rf_isNull(threads) ? KolvThreads{1, NA_REAL}
                                               : kolv_read_threads(threads);

  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, H, T));
  nprot++;
  double* out = REAL(result);

  const size_t nt = (size_t)H * T;
  Quantiles q;
  q.H = H;
  q.T = T;
  q.n = N;
  q.lo = (double*)R_alloc(nt, sizeof(double));
  q.hi = (double*)R_alloc(nt, sizeof(double));
  q.below = (uint64_t*)R_alloc(nt, sizeof(uint64_t));
  q.tg = (Target*)R_alloc(nt, sizeof(Target));
  q.min_ok = H;
  q.wide = kolv_avx2_enabled();
  q.P = (int)std::max<uint64_t>(
      1, std::min<uint64_t>(BLOCK_PATHS, (1 << 18) / (uint64_t)H));
  q.stride = q.P + 8;
  q.block = (double*)R_alloc((size_t)q.stride * H, sizeof(double));
  bool* open = (bool*)R_alloc(nt, sizeof(bool));
  for (int m = 0; m < H; m++)
    for (int t = 0; t < T; t++) {
      const size_t i = (size_t)m * T + t;
      Target& x = q.tg[i];
      x.k = REAL(rk)[t];
      x.p = x.k / (double)N;
      x.z = z;
      x.overflow = false;
      q.lo[i] = -INFINITY;
      q.hi[i] = INFINITY;
      open[i] = true;
    }
  // The steps go in groups whose buffers hold at most BUFFER_BUDGET doubles
  // together (one step alone may hold more), each group with passes of its
  // own over the same paths. Each pass draws the same paths again from the
  // same seed words, for the targets still open; the others have an empty
  // bracket (NaN ends), and steps without an open target are skipped. The
  // buffers of a pass are released after it.
  q.step_open = (bool*)R_alloc(H, sizeof(bool));
  for (int m0 = 0; m0 < H;) {
    int m1 = m0;
    double held = 0;
    while (m1 < H) {
      double c = 0;
      for (int t = 0; t < T; t++) c += (double)target_cap(q.tg[(size_t)m1 * T + t].p, N, z);
      if (m1 > m0 && held + c > budget) break;
      held += c;
      m1++;
    }
    for (size_t i = 0; i < nt; i++) {
      const int m = (int)(i / T);
      open[i] = m >= m0 && m < m1;
    }
    for (size_t left = (size_t)(m1 - m0) * T; left > 0;) {
      const void* vmax = vmaxget();
      for (int m = 0; m < H; m++) q.step_open[m] = false;
      for (size_t i = 0; i < nt; i++) {
        Target& x = q.tg[i];
        q.below[i] = 0;
        x.eqlo = x.eqhi = x.size = 0;
        if (open[i]) {
          x.cap = target_cap(x.p, N, x.z);
          x.limit = std::min<uint64_t>(x.cap, 256);
          x.buf = (double*)R_alloc(x.cap, sizeof(double));
          q.step_open[i / T] = true;
        } else {
          x.cap = 0;
          x.buf = nullptr;
          q.lo[i] = q.hi[i] = NAN;
        }
      }
      q.done = 0;
      q.fill = 0;
      // On threads, each thread draws every path of the pass (the same
      // paths, from the same seed words) and counts the steps of its own
      // share of the targets: a target sees the same equities in the same
      // blocks whichever thread counts it, so the result does not depend
      // on the threads. It pays when the counting outweighs the drawing.
      int open_steps = 0;
      double open_targets = 0;
      for (int m = 0; m < H; m++) open_steps += q.step_open[m];
      for (size_t i = 0; i < nt; i++) open_targets += open[i];
      // About a millisecond: 3e5 path-steps drawn, 1e6 equities counted.
      const double per_ms = 1e6;
      const int nq = kolv_threads_for(asked, open_steps,
                                      (double)N * open_targets, per_ms);
      if (nq == 1) {
        Rng r = g;
        sample_all(r, d, H, N, q);
        if (q.fill > 0) q.flush();
      } else {
        Quantiles* qs = (Quantiles*)R_alloc(nq, sizeof(Quantiles));
        for (int t = 0; t < nq; t++) {
          qs[t] = q;
          qs[t].block = (double*)R_alloc((size_t)q.stride * H, sizeof(double));
          qs[t].step_open = (bool*)R_alloc(H, sizeof(bool));
        }
        // The open steps in consecutive shares of about as many targets.
        for (int m = 0, seen = 0; m < H; m++) {
          for (int t = 0; t < nq; t++) qs[t].step_open[m] = false;
          if (q.step_open[m]) {
            qs[(int)((long long)seen * nq / open_steps)].step_open[m] = true;
            seen++;
          }
        }
        KolvStop stop;
        kolv_stop_init(&stop);
#pragma omp parallel num_threads(nq)
        {
          Quantiles& mine = qs[kolv_thread_num()];
          Rng r = g;
          sample_all(r, d, H, N, mine, &stop);
          if (stop.interrupted.load(std::memory_order_relaxed) == 0 && mine.fill > 0)
            mine.flush();
        }
        kolv_stop_raise(&stop);
        for (int t = 0; t < nq; t++) q.min_ok = std::min(q.min_ok, qs[t].min_ok);
      }
      for (size_t i = 0; i < nt; i++) {
        if (!open[i]) continue;
        const int m = (int)(i / T);
        if (m >= q.min_ok) {  // a NaN equity at this step
          out[m + (size_t)(i % T) * H] = NA_REAL;
          open[i] = false;
          left--;
        } else if (resolve(q, i, out + m + (size_t)(i % T) * H)) {
          open[i] = false;
          left--;
        }
      }
      vmaxset(vmax);
    }
    m0 = m1;
  }
  UNPROTECT(nprot);
  return result;
}

}  // namespace

SEXP kolv_sample_equity(SEXP object, SEXP horizon, SEXP n, SEXP ranks,
                        SEXP seed, SEXP spread, SEXP threads) {
  return sample_equity(object, horizon, n, ranks, seed, spread, R_NilValue,
                       R_NilValue, threads);
}

SEXP kolv_sample_equity_block(SEXP object, SEXP horizon, SEXP n, SEXP ranks,
                              SEXP seed, SEXP spread, SEXP block, SEXP time,
                              SEXP threads) {
  return sample_equity(object, horizon, n, ranks, seed, spread, block, time, threads);
}
