// The path walk shared by prob_profit and probRD: the range of path
// numbers, their decoding into rows, the step HPRs from the fixed table or
// from the running-equity recurrence of each path, the interpreter's
// interrupt check and random numbers.
//
// How an enumeration is organised. The steps 0..k-1 of a path depend only
// on its k lowest digits (its low index j), so everything the evaluator and
// the recurrence carry over those steps is folded once per call into a low
// table of B^k entries. Consecutive path numbers that share their digits
// from k on form a run; a path then only pays for its last H - k steps.
// Folding a prefix once instead of once per path repeats exactly the same
// operations on the same operands in the same order, so no bit changes.
// The path probability multiplies from step H-1 down, so the products over
// the slow, high digits are kept on a stack and shared by consecutive paths
// in the same way.
#include "kolv.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Most paths a run holds, and most doubles of per-path step HPRs it buffers.
constexpr int RUN_PATHS = 10000;
constexpr double RUN_DOUBLES = 1 << 20;

// Horizons above LONG_STEPS walk one path at a time with no per-step
// buffers (walk_long), so that the scratch of a call stays bounded
// whatever the horizon: up to it the per-step buffers of the runs and
// batches (step HPRs, step probabilities, the products over the high
// steps, sampled digits and the powers of B) take at most about 28 bytes
// a step, 28 MiB.
constexpr int LONG_STEPS = 1 << 20;
// Powers of B that sampled numbers of a long path are decoded with: for
// B >= 2, pow(B, m) overflows to +Inf from m = 1024 on, so every finite
// number has digit trunc(fmod(x / Inf, B)) = 0 there; for B = 1 every
// digit is that of step 0.
constexpr int LONG_POWERS = 1100;

// Step HPRs of the per-path source: the recurrence of hpr for one row order.
struct PathHpr {
  Leverage lv;
  const double* coef;  // coef[row * nc + j] = (fraction[j] * outcome) / -worstLoss[j]
  int nc;

  // One step on `row` with the multiplier `mult` for the current equity,
  // which must be above 0; updates equity and returns the combined HPR.
  // NC > 0 fixes the number of components at compile time.
  template <int NC = 0>
  double step(int row, double mult, double& equity) const {
    const int n = NC > 0 ? NC : nc;
    const double* c = coef + (std::ptrdiff_t)row * n;
    double sum = 0.0;
    for (int j = 0; j < n; j++) sum = sum + c[j] * mult;
    const double v = 1 + sum;
    equity = equity + sum * equity;
    return v < 0 ? 0 : v;
  }
  // One step with the multiplier formed from the equity, as hpr does.
  template <int NC = 0>
  double step(int row, double& equity) const {
    if (equity <= 0) return 0;
    return step<NC>(row, kolv_multiplier(lv, equity), equity);
  }
  // Steps k..H-1 on the rows d[k..H-1] for `count` paths that start from
  // the equities eq[0..count-1], with the multipliers mult[] for step k;
  // path i's step HPRs go to out + i * (H - k). Paths whose `skip` entry is
  // set get zeros instead (the evaluator no longer reads them).
  // Step by step over all the paths rather than path by path, so that the
  // paths' independent multipliers (a pow each) overlap. `equity` is
  // scratch for count values.
  template <int NC>
  void steps(const int* d, int k, int H, int count, const double* eq,
             const double* mult, const unsigned char* skip, double* equity,
             double* out) const {
    const int nh = H - k;
    if (nh == 0) return;
    for (int i = 0; i < count; i++) {
      double e = eq[i];
      double* o = out + (std::ptrdiff_t)i * nh;
      if (skip && skip[i]) {
        for (int m = 0; m < nh; m++) o[m] = 0;
        e = 0;  // settled: the later steps below yield 0 as well
      } else {
        // A NaN equity is no ruin: only equity <= 0 yields 0.
        o[0] = e <= 0 ? 0 : step<NC>(d[k], mult[i], e);
      }
      equity[i] = e;
    }
    for (int m = k + 1; m < H; m++) {
      const int row = d[m];
      for (int i = 0; i < count; i++)
        out[(std::ptrdiff_t)i * nh + (m - k)] = step<NC>(row, equity[i]);
    }
  }
  void steps_any(const int* d, int k, int H, int count, const double* eq,
                 const double* mult, const unsigned char* skip, double* equity,
                 double* out) const {
    switch (nc) {
      case 1: return steps<1>(d, k, H, count, eq, mult, skip, equity, out);
      case 2: return steps<2>(d, k, H, count, eq, mult, skip, equity, out);
      case 3: return steps<3>(d, k, H, count, eq, mult, skip, equity, out);
      case 4: return steps<4>(d, k, H, count, eq, mult, skip, equity, out);
      case 5: return steps<5>(d, k, H, count, eq, mult, skip, equity, out);
      case 6: return steps<6>(d, k, H, count, eq, mult, skip, equity, out);
      default: return steps<0>(d, k, H, count, eq, mult, skip, equity, out);
    }
  }
  double multiplier(double equity) const {
    return equity <= 0 ? 1.0 : kolv_multiplier(lv, equity);
  }
};

// Integer digits of path number c (0 <= c < 2^31) in base B, step 0 the
// lowest. For such c and every m these equal trunc(fmod(c / pow(B, m), B)):
// pow(B, m) is exact while B^m < 2^53, the quotient of two integers is
// correctly rounded and cannot round up to the next integer while
// (floor(c / B^m) + 1) * B^m <= 2^53, which c < 2^31 guarantees whenever
// B^m <= 2^52; beyond that the quotient is below 1 and the digit is 0.
// Consecutive numbers can therefore carry their digits like an odometer.
void decode_integer(long long c, int B, int H, int* d) {
  int m = 0;
  for (; m < H && c != 0; m++) {
    d[m] = (int)(c % B);
    c /= B;
  }
  for (; m < H; m++) d[m] = 0;
}

[[noreturn]] void undecodable(double x, int B) {
  const char* name = ISNAN(x) ? "NaN" : x > 0 ? "Inf" : "-Inf";
  if (R_FINITE(x))
    Rf_error("sampled path number %g does not decode into the %d outcome rows",
             x, B);
  Rf_error("sampled path number %s does not decode into the %d outcome rows",
           name, B);
}

// How sampled numbers are decoded: pow(B, m) tabled, and what the digits
// of numbers below 2^53 can be taken from.
struct SampleDecoding {
  int B, H;
  const double* powB;  // pow(B, m) for m < H
  double invB;         // 1.0 / B
  // Whether numbers 0 <= x < 2^53 take their digits from floor(x) in
  // integers (see decode_sampled), and how: the digits of steps below
  // `digits` (those with B^m <= 2^53; the rest are 0), with floor(n / B)
  // formed as the high word of n * magic shifted right by `shift`.
  bool integer;
  int digits;
  uint64_t magic;
  int shift;
};

// For B >= 2 with 2^(L-1) < B <= 2^L: magic = floor(2^(63+L) / B) + 1 fits
// in 64 bits, and for every n < 2^53, floor(n * magic / 2^(63+L)) is
// floor(n / B): n * magic / 2^(63+L) exceeds n / B by less than
// 2^53 / 2^(63+L) < 1 / B, and n / B is at least 1 / B below the next
// integer.
SampleDecoding sample_decoding(int B, int H, const double* powB) {
  SampleDecoding sd{B, H, powB, 1.0 / B, false, 0, 0, 0};
  if (B < 2) return sd;
  const uint64_t two53 = (uint64_t)1 << 53;
  // The tabled powers must be B^m itself up to 2^53, and at least 2^53
  // beyond.
  uint64_t p = 1;
  int digits = 0;
  for (int m = 0; m < H; m++) {
    if (p <= two53) {
      if (powB[m] != (double)p) return sd;
      digits = m + 1;
      p = p > two53 / (uint64_t)B ? two53 + 1 : p * (uint64_t)B;
    } else if (!(powB[m] >= (double)two53)) {
      return sd;
    }
  }
  int L = 0;
  while (((uint64_t)1 << L) < (uint64_t)B) L++;
  sd.integer = true;
  sd.digits = digits;
  sd.magic = (uint64_t)((((unsigned __int128)1) << (63 + L)) / (uint64_t)B) + 1;
  sd.shift = L - 1;
  return sd;
}

// trunc(fmod(x / powB[m], B)) for every step. For a non-negative quotient y
// below 2^53 that is floor(y) mod B, taken here in integers; other
// quotients go through fmod itself.
//
// For 0 <= x < 2^53 and p = B^m <= 2^53 the quotient y = x / p rounds to a
// double in [n, n + 1), n = floor(x / p): not below the double n, as
// rounding keeps order; and (n + 1) p, an integer above x, is at least
// ulp(x) above x (x + ulp(x) is the next double, and every integer up to
// 2^53 is one), so x / p lies at least ulp(x) / p below n + 1, which is
// more than half the spacing of the doubles around x / p (for x < 1,
// y <= x < 1 as it is). The digit is
// then floor(x / p) mod B = floor(floor(x) / B^m) mod B, digit m of
// floor(x) in base B. Where B^m > 2^53, y < 1 and the digit is 0, as is
// that of floor(x). sample_decoding checks that the tabled powers are those
// numbers.
void decode_sampled(double x, const SampleDecoding& sd, int* d) {
  const int B = sd.B, H = sd.H;
  const double two53 = 9007199254740992.0;
  if (sd.integer && x >= 0 && x < two53) {
    uint64_t n = (uint64_t)x;
    int m = 0;
    for (; m < sd.digits; m++) {
      const uint64_t q =
          (uint64_t)(((unsigned __int128)n * sd.magic) >> 64) >> sd.shift;
      d[m] = (int)(n - q * (uint64_t)B);
      n = q;
    }
    for (; m < H; m++) d[m] = 0;
    return;
  }
  for (int m = 0; m < H; m++) {
    const double y = x / sd.powB[m];
    if (y >= 0 && y < two53) {
      const long long n = (long long)y;
      long long q = (long long)((double)n * sd.invB);
      long long r = n - q * B;
      if (r < 0) r += B;
      else if (r >= B) r -= B;
      d[m] = (int)r;
    } else {
      const double t = std::trunc(std::fmod(y, (double)B));
      if (!(t >= 0 && t < B)) undecodable(x, B);
      d[m] = (int)t;
    }
  }
}

// P = 1.0 multiplied by prob[path[m]] for m from H-1 down to 0.
double path_prob(const double* prob, const int* d, int H) {
  double P = 1.0;
  for (int m = H - 1; m >= 0; m--) P = P * prob[d[m]];
  return P;
}

// The interrupt check comes at every counter c with c mod 10000 = 999,
// the remainder taken as non-negative: for c >= 0 that is c % 10000 == 999,
// and negative counters (sampled ranges may start below 0) are checked
// once every 10,000 paths as well.
long long check_phase(long long c) {
  long long r = c % 10000;
  return r < 0 ? r + 10000 : r;
}
bool interrupt_due(long long c) { return check_phase(c) == 999; }

// Paths to visit before counter c reaches the next interrupt check, c
// itself included.
long long until_check(long long c) {
  const long long r = check_phase(c);
  return r < 999 ? 999 - r : 10999 - r;
}

// R_alloc scratch of n doubles, 16-byte aligned, for evaluators that read
// it two doubles at a time.
double* alloc_aligned(size_t n) {
  char* raw = R_alloc(n * sizeof(double) + 16, 1);
  return (double*)(raw + ((16 - (uintptr_t)raw % 16) % 16));
}

// The state of the walk over one call, all in R_alloc scratch.
template <class Eval>
struct Walker {
  const WalkSpec& ws;
  Eval& ev;
  int B, H, k;
  long long Bk;          // B^k, entries of the low table
  int E;                 // doubles per evaluator entry
  double* low;           // evaluator's low table, Bk * E
  double* low_equity;    // per-path source: equity after k steps
  double* low_mult;      // per-path source: multiplier of step k
  PathHpr src;
  int* d;                // digits of the current path (the path vector)
  int* digits;           // sampled batch: the digits of every path
  double* top;           // top[m] = 1.0 * prob[d[H-1]] * ... * prob[d[m]]
  double* P;             // run buffers
  unsigned char* settled;
  double* run_equity;
  double* S;
  double* ph;
  double* tmp;           // one entry, for folding in place

  Walker(const WalkSpec& w, Eval& e) : ws(w), ev(e) {}

  // The HPR of step m on `row` for the fixed source.
  double fixed_S(int row) const { return ws.table[row]; }

  // Checks made where the first path is visited: the rows a path can take,
  // and, for the per-path source, the class test and conversions of the
  // hpr call that the first path would make.
  void first_path() {
    int nr = ws.table_rows;
    if (!ws.fixed) {
      kolv_check_class(ws.object);
      HprInputs in;
      kolv_hpr_inputs(ws.object, &in, ws.nprot);
      nr = in.nr;
      src.lv = kolv_leverage(in.adjust);
      src.nc = in.nc;
      double* coef = (double*)R_alloc((size_t)in.nr * in.nc + 1, sizeof(double));
      for (int row = 0; row < in.nr; row++)
        for (int j = 0; j < in.nc; j++)
          coef[(std::ptrdiff_t)row * in.nc + j] =
              (in.fraction[j] * in.outcomes[row + (std::ptrdiff_t)j * in.nr]) /
              (-in.worstLoss[j]);
      src.coef = coef;
    }
    if (H > 0 && B < 1)
      Rf_error("prob has no outcome rows to draw a path of %d steps from", H);
    if (H > 0 && B > nr)
      Rf_error("prob has %d outcome rows, but outcomes has only %d", B, nr);
  }

  // Low table: the evaluator's state and the recurrence after steps
  // 0..k-1 for every low index, built one step at a time in place (the
  // children of entry j at level m are j + r * B^m; r = 0 is j itself and
  // is written last).
  void build_low() {
    const size_t n = (size_t)Bk;
    low = alloc_aligned(n * E);
    tmp = (double*)R_alloc(E, sizeof(double));
    ev.low_init(low);
    if (!ws.fixed) {
      low_equity = (double*)R_alloc(n, sizeof(double));
      low_mult = (double*)R_alloc(n, sizeof(double));
      low_equity[0] = 1.0;
    }
    long long width = 1;
    for (int m = 0; m < k; m++) {
      for (long long j = width - 1; j >= 0; j--) {
        for (int q = 0; q < E; q++) tmp[q] = low[j * E + q];
        // The multiplier of step m depends on the equity before it alone,
        // so the B children of an entry share it.
        const double eq = ws.fixed ? 0 : low_equity[j];
        const double mult = ws.fixed ? 1.0 : src.multiplier(eq);
        for (int r = B - 1; r >= 0; r--) {
          const long long c = j + r * width;
          double S;
          if (ws.fixed) {
            S = fixed_S(r);
          } else {
            double e2 = eq;
            S = eq <= 0 ? 0 : src.step(r, mult, e2);
            low_equity[c] = e2;
          }
          ev.low_step(low + c * E, tmp, m, r, S);
        }
      }
      width *= B;
    }
    if (!ws.fixed)
      for (long long j = 0; j < Bk; j++) low_mult[j] = src.multiplier(low_equity[j]);
    ev.low_built(low, Bk, alloc_aligned((size_t)Bk * Eval::aux_size(k)));
  }

  // Recomputes top[m] for m from `from` down to 1.
  void refresh_top(int from) {
    for (int m = from; m >= 1; m--) top[m] = top[m + 1] * ws.prob[d[m]];
  }

  // Moves the digits on by `count` paths, like an odometer, and fills P
  // with the probabilities of the paths passed: the lowest digit runs
  // through its rows under one shared product of the higher steps.
  void advance(int count) {
    if (H == 0) {
      for (int i = 0; i < count; i++) P[i] = 1.0;
      return;
    }
    if (!Eval::uses_path_prob) {
      // Only the digits: add count with carries.
      long long carry = count;
      for (int m = 0; m < H && carry > 0; m++) {
        const long long t = d[m] + carry;
        d[m] = (int)(t % B);
        carry = t / B;
      }
      return;
    }
    int i = 0;
    while (i < count) {
      const int d0 = d[0];
      if (d0 == 0 && H >= 2 && count - i >= B) {
        // Whole turns of the lowest digit, with the product over steps 1
        // and up kept in a register: top[1] = top[2] * prob[d[1]].
        const double t2 = top[2];
        double t1 = top[1];
        int d1 = d[1];
        while (count - i >= B) {
          fill_prob(t1, 0, B, P + i);
          i += B;
          if (++d1 == B) break;
          t1 = t2 * ws.prob[d1];
        }
        if (d1 < B) {
          d[1] = d1;
          top[1] = t1;
          continue;
        }
        d[1] = 0;
        int m = 2;
        while (m < H && ++d[m] == B) d[m++] = 0;
        refresh_top(m < H ? m : H - 1);
        continue;
      }
      const int len = std::min(B - d0, count - i);
      fill_prob(top[1], d0, len, P + i);
      i += len;
      if (d0 + len < B) {
        d[0] = d0 + len;
        break;
      }
      d[0] = 0;
      int m = 1;
      while (m < H && ++d[m] == B) d[m++] = 0;
      refresh_top(m < H ? m : H - 1);
    }
  }

  // out[q] = t1 * prob[d0 + q] for q < len: the probabilities of paths
  // whose lowest digit runs from d0 under the shared product t1.
  void fill_prob(double t1, int d0, int len, double* out) const {
    const kolv_v2d t2 = {t1, t1};
    const double* pr = ws.prob + d0;
    int q = 0;
    for (; q + 2 <= len; q += 2) {
      kolv_v2d x;
      __builtin_memcpy(&x, pr + q, sizeof x);
      x = t2 * x;
      __builtin_memcpy(out + q, &x, sizeof x);
    }
    if (q < len) out[q] = t1 * pr[q];
  }

  // Enumerates `n` consecutive paths from the current digits, in runs.
  void enumerate(long long n, int run_cap) {
    const int nh = H - k;
    while (n > 0) {
      long long j = 0, pw = 1;
      for (int m = 0; m < k; m++, pw *= B) j += d[m] * pw;
      const int count = (int)std::min<long long>(std::min<long long>(Bk - j, n), run_cap);
      if (Eval::uses_step_prob)
        for (int m = k; m < H; m++) ph[m - k] = ws.prob[d[m]];
      const double* Srun;
      std::ptrdiff_t stride;
      if (ws.fixed) {
        for (int m = k; m < H; m++) S[m - k] = fixed_S(d[m]);
        Srun = S;
        stride = 0;
      } else {
        // Paths whose outcome their first k steps settle need no more
        // step HPRs.
        unsigned char* skip = nullptr;
        if (Eval::can_settle) {
          skip = settled;
          for (int i = 0; i < count; i++) skip[i] = ev.settled(low + (j + i) * E);
        }
        src.steps_any(d, k, H, count, low_equity + j, low_mult + j, skip,
                      run_equity, S);
        Srun = S;
        stride = nh;
      }
      advance(count);
      WalkRun run;
      run.count = count;
      run.k = k;
      run.H = H;
      run.low = low + j * E;
      run.entry = E;
      run.P = P;
      run.S = Srun;
      run.s_stride = stride;
      run.ph = ph;
      run.ph_stride = 0;
      ev.run(run);
      n -= count;
    }
  }

  // The step HPRs of one path, step by step from the start: the fixed
  // table, or the recurrence of hpr from equity 1.
  struct StepSource {
    const Walker& w;
    double equity;
    double next(int row) {
      return w.ws.fixed ? w.fixed_S(row) : w.src.step(row, equity);
    }
  };

  // Paths of more than LONG_STEPS steps, one at a time: the digits go
  // straight into the path vector, and the evaluator forms the path from
  // them step by step (Eval::path), in the same operations as its runs.
  // Nothing here grows with the horizon.
  void walk_long(long long c0, long long n, bool sampling) {
    SampleDecoding sd{};
    int M = 0;
    double scale = 0;
    if (sampling) {
      M = std::min(H, LONG_POWERS);
      double* powB = (double*)R_alloc((size_t)M, sizeof(double));
      for (int m = 0; m < M; m++) powB[m] = std::pow((double)B, (double)m);
      sd = sample_decoding(B, M, powB);
      scale = ws.sample - 1;
    }
    for (long long c = c0; c < c0 + n; c++) {
      if (interrupt_due(c)) R_CheckUserInterrupt();
      if (sampling) {
        decode_sampled(unif_rand() * scale, sd, d);
        for (int m = M; m < H; m++) d[m] = B == 1 ? d[0] : 0;
      } else {
        decode_integer(c, B, H, d);
      }
      StepSource s{*this, 1.0};
      ev.path(d, H, ws.prob, s);
    }
  }

  // A batch of `count` sampled paths: one draw each, in order, then
  // decoding, probability and step HPRs into the batch buffers, each for the
  // whole batch in turn (the paths are independent, so their long chains of
  // divisions and products overlap). Every path starts from the one
  // low-table entry, the state before step 0. P holds the draws until the
  // path probabilities replace them.
  void sampled_batch(int count, double scale, const SampleDecoding& sd) {
    for (int i = 0; i < count; i++) P[i] = unif_rand() * scale;
    for (int i = 0; i < count; i++)
      decode_sampled(P[i], sd, digits + (std::ptrdiff_t)i * H);
    if (Eval::uses_path_prob)
      for (int i = 0; i < count; i++)
        P[i] = path_prob(ws.prob, digits + (std::ptrdiff_t)i * H, H);
    for (int i = 0; i < count; i++) {
      const int* di = digits + (std::ptrdiff_t)i * H;
      double* Si = S + (std::ptrdiff_t)i * H;
      double* phi = ph + (std::ptrdiff_t)i * H;
      if (Eval::uses_step_prob)
        for (int m = 0; m < H; m++) phi[m] = ws.prob[di[m]];
      if (ws.fixed) {
        for (int m = 0; m < H; m++) Si[m] = fixed_S(di[m]);
      } else {
        double equity = 1.0;
        for (int m = 0; m < H; m++) Si[m] = src.step(di[m], equity);
      }
    }
    WalkRun run;
    run.count = count;
    run.k = 0;
    run.H = H;
    run.low = low;
    run.entry = 0;
    run.P = P;
    run.S = S;
    run.s_stride = H;
    run.ph = ph;
    run.ph_stride = H;
    ev.run(run);
  }
};

}  // namespace

bool kolv_use_avx2() {
#if KOLV_AVX2
  const char* simd = std::getenv("KOLV_SIMD");
  if (simd && std::strcmp(simd, "sse2") == 0) return false;
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

void walk_prepare(SEXP object, SEXP prob, SEXP adjust, int H, double beg,
                  double end, double sample, WalkSpec* ws, int* nprot) {
  ws->object = object;
  ws->beg = beg;
  ws->end = end;
  ws->sample = sample;
  ws->H = H;
  ws->B = Rf_nrows(kolv_element(object, KOLV_PROB));
  if (Rf_xlength(prob) < ws->B)
    Rf_error("prob has %lld entries, fewer than its %d rows",
             (long long)Rf_xlength(prob), ws->B);
  ws->prob = REAL(prob);
  if (Rf_xlength(adjust) < 2)
    Rf_error("adjust has %lld entries, but its two exponents are needed",
             (long long)Rf_xlength(adjust));
  ws->fixed = REAL(adjust)[0] == 0 && REAL(adjust)[1] == 0;
  ws->nprot = nprot;
  ws->path = PROTECT(Rf_allocVector(INTSXP, H));
  ++*nprot;
  ws->table = nullptr;
  ws->table_rows = 0;
  if (ws->fixed) {
    SEXP T = PROTECT(hpr(object, Rf_ScalarLogical(1), R_NilValue));
    ++*nprot;
    ws->table = REAL(T);
    ws->table_rows = Rf_nrows(T);
  }
}

template <class Eval>
void walk_paths(const WalkSpec& ws, Eval& ev) {
  const bool sampling = ws.sample > 0;
  if (ISNAN(ws.beg)) Rf_error("beg must be a number, not NaN or NA");
  const double first = std::trunc(ws.beg - 1);
  if (!(first >= INT_MIN && first <= INT_MAX))
    Rf_error("beg - 1 = %.15g is outside the range of the path counter "
             "(32-bit integers)",
             ws.beg - 1);
  const double last = ws.end - 1;
  if (last >= INT_MAX)
    Rf_error("end - 1 = %.15g reaches the path counter's limit of %d",
             last, INT_MAX);
  const long long c0 = (long long)first;
  const long long n = (double)c0 <= last ? (long long)std::floor(last) - c0 + 1 : 0;
  if (!sampling && n > 0 && c0 < 0)
    Rf_error("path number %lld is negative", c0);

  // Above 2^53 the doubles x = u * (sample - 1) are no longer every whole
  // number: their low digits are lost and the paths are not drawn evenly.
  // The values stay as they are; the caller is told, before any draw (under
  // options(warn = 2) the warning leaves as an error, with nothing to undo).
  if (sampling && ws.sample - 1 > 9007199254740992.0)
    Rf_warning("sample - 1 = %.15g exceeds 2^53: the sampled path numbers "
               "lose their low digits, so the estimate is biased; use "
               "prob_drawdown() or prob_profit() of the Kolv package with "
               "method = \"sample\" instead",
               ws.sample - 1);

  Walker<Eval> w(ws, ev);
  w.B = ws.B;
  w.H = ws.H;
  w.d = INTEGER(ws.path);
  const int H = ws.H;

  if (sampling) GetRNGstate();
  if (n > 0 && H > LONG_STEPS) {
    w.first_path();
    w.walk_long(c0, n, sampling);
  } else if (n > 0) {
    w.first_path();
    // Low table: as many low steps as fit the scratch bound, no more
    // entries than paths to visit.
    w.k = 0;
    w.Bk = 1;
    if (!sampling) {
      while (w.k < H && w.k < Eval::max_low_steps) {
        const double entries = (double)w.Bk * w.B;
        const double bytes =
            entries * 8.0 *
            (ev.entry_size(w.k + 1) + Eval::aux_size(w.k + 1) + (ws.fixed ? 0 : 2));
        // No more entries than a B-th of the paths (a B^2-th for the fixed
        // source, whose paths are cheap): building an entry costs about
        // what finishing a path does.
        if (entries * w.B * (ws.fixed ? w.B : 1) > (double)n ||
            bytes > (ws.fixed ? KOLV_FIXED_TABLE_BYTES : KOLV_TABLE_BYTES))
          break;
        w.k++;
        w.Bk *= w.B;
      }
    }
    ev.set_low_steps(w.k);
    w.E = ev.entry_size(w.k);
    w.build_low();
    const int nh = H - w.k;
    if (sampling) {
      // Batches of sampled paths.
      const int cap = (int)std::max(
          1.0, std::min<double>(256, RUN_DOUBLES / std::max(H, 1)));
      w.P = (double*)R_alloc(cap, sizeof(double));
      w.S = (double*)R_alloc((size_t)cap * H + 1, sizeof(double));
      w.ph = (double*)R_alloc((size_t)cap * H + 1, sizeof(double));
      w.digits = (int*)R_alloc((size_t)cap * H + 1, sizeof(int));
      double* powB = (double*)R_alloc((size_t)H + 1, sizeof(double));
      for (int m = 0; m < H; m++) powB[m] = std::pow((double)w.B, (double)m);
      const SampleDecoding sd = sample_decoding(w.B, H, powB);
      const double scale = ws.sample - 1;
      long long c = c0, left = n;
      while (left > 0) {
        if (interrupt_due(c)) R_CheckUserInterrupt();
        const int count = (int)std::min<long long>(std::min(left, until_check(c)), cap);
        w.sampled_batch(count, scale, sd);
        c += count;
        left -= count;
      }
    } else {
      int run_cap = RUN_PATHS;
      if (!ws.fixed && nh > 0)
        run_cap = (int)std::max(1.0, std::min<double>(RUN_PATHS, RUN_DOUBLES / nh));
      w.P = (double*)R_alloc(run_cap, sizeof(double));
      w.settled = (unsigned char*)R_alloc(run_cap, 1);
      w.run_equity = (double*)R_alloc(run_cap, sizeof(double));
      w.S = (double*)R_alloc(ws.fixed ? (size_t)nh + 1 : (size_t)run_cap * nh + 1,
                             sizeof(double));
      w.ph = (double*)R_alloc((size_t)nh + 1, sizeof(double));
      w.top = (double*)R_alloc((size_t)H + 2, sizeof(double));
      decode_integer(c0, w.B, H, w.d);
      w.top[H] = 1.0;
      w.refresh_top(H - 1);
      long long c = c0, left = n;
      while (left > 0) {
        if (interrupt_due(c)) R_CheckUserInterrupt();
        const long long chunk = std::min(left, until_check(c));
        w.enumerate(chunk, run_cap);
        c += chunk;
        left -= chunk;
      }
    }
  }
  if (sampling) PutRNGstate();
}

template void walk_paths<ProfitEval>(const WalkSpec&, ProfitEval&);
template void walk_paths<DrawdownEval>(const WalkSpec&, DrawdownEval&);
