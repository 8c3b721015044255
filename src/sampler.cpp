// kolv_sample_paths: n random paths of H steps whose rows are drawn by
// their probabilities, and per step the number of paths that have fallen to
// each loss level (from the start and from the running peak), touched the
// profit target, and stand at or above it. kolv_sample_equity: the same
// paths' equities, every one or per step the order statistics of given
// ranks, exactly, in memory that does not grow with n * H.
//
// The paths are drawn as sampler_draws.h says.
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
#include "avx2.h"
#include "failure.h"
#include "sampler_draws.h"
#include "sampler_inputs.h"
#include "threads.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif
#include <climits>
#include <cstdio>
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

// ---------------------------------------------------------------------------
// Order statistics of the equities per step, exact, in bounded memory.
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
uint64_t target_cap(double p, uint64_t n, double z) {
  const double wmax = z * std::sqrt(p * (1 - p) * (double)n / 4) + 2;
  const double c = 2 * std::ceil(2 * wmax + 4) + 16;
  return c >= (double)n ? n : (uint64_t)c;
}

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

// Moves c equities of value v to their place against the bracket
// [nlo, nhi]: below, equal to an end, or dropped above; returns false for
// a value strictly inside, which the caller keeps.
inline bool place(double v, uint64_t c, double nlo, double nhi, uint64_t* below,
                  uint64_t* eqlo, uint64_t* eqhi) {
  if (v < nlo)
    *below += c;
  else if (v == nlo)
    *eqlo += c;
  else if (v > nhi)
    ;
  else if (v == nhi)
    *eqhi += c;
  else
    return false;
  return true;
}

void Quantiles::narrow(std::ptrdiff_t i) {
  Target& x = tg[i];
  // The block counts as seen; the equities still pending lie in the old
  // bracket, so the k-th may sit up to that many places lower among those
  // placed.
  const double s = (double)(done + fill);
  const double r = x.k * s / (double)n;
  const double w = x.z * std::sqrt(x.p * (1 - x.p) * s * (1 - s / (double)n)) + 2;
  const double slack = (double)pending;
  const double inb = (double)(x.eqlo + x.size + x.eqhi);
  const double a = std::floor(r - w - slack) - (double)below[i] - 1;  // virtual indices
  const double b = std::ceil(r + w) - (double)below[i] - 1;
  // The equities in the bracket in order: eqlo times lo, the buffer, eqhi
  // times hi.
  const double nl = (double)x.eqlo, ns = (double)x.size;
  double nlo = lo[i], nhi = hi[i];
  uint64_t from = 0;
  if (a > 0) {
    if (a >= nl + ns) {
      nlo = hi[i];
    } else if (a >= nl) {
      const uint64_t j = (uint64_t)(a - nl);
      std::nth_element(x.buf, x.buf + j, x.buf + x.size);
      nlo = x.buf[j];
      from = j;
    }
  }
  if (b < inb - 1) {
    if (b < nl) {
      nhi = lo[i];
    } else if (b < nl + ns) {
      const uint64_t j = (uint64_t)(b - nl);
      if (j < from) from = 0;
      std::nth_element(x.buf + from, x.buf + j, x.buf + x.size);
      nhi = x.buf[j];
    }
  }
  uint64_t nb = below[i], el = 0, eh = 0, kept = 0;
  // lo <= nlo and hi >= nhi: the tied ends never fall strictly inside.
  if (x.eqlo > 0) place(lo[i], x.eqlo, nlo, nhi, &nb, &el, &eh);
  if (x.eqhi > 0) place(hi[i], x.eqhi, nlo, nhi, &nb, &el, &eh);
  for (uint64_t j = 0; j < x.size; j++) {
    const double v = x.buf[j];
    if (!place(v, 1, nlo, nhi, &nb, &el, &eh)) x.buf[kept++] = v;
  }
  below[i] = nb;
  x.eqlo = el;
  x.eqhi = eh;
  x.size = kept;
  lo[i] = nlo;
  hi[i] = nhi;
}

// Places equity v against the bracket of target i.
void Quantiles::take(std::ptrdiff_t i, double v) {
  Target& x = tg[i];
  if (place(v, 1, lo[i], hi[i], &below[i], &x.eqlo, &x.eqhi)) return;
  if (x.size >= x.limit) {
    narrow(i);
    // The next narrowing when the buffer has doubled: each then costs
    // about as much as the equities that came in since the last.
    x.limit = std::min(x.cap, std::max<uint64_t>(256, 2 * x.size + 64));
    if (place(v, 1, lo[i], hi[i], &below[i], &x.eqlo, &x.eqhi)) return;
    if (x.size == x.cap) {  // not expected: the buffer always halves
      x.overflow = true;
      lo[i] = hi[i] = NAN;
      return;
    }
  }
  x.buf[x.size++] = v;
}

// Hands the block's equities to the targets, step by step: the counts
// below a bracket without branches, and the few equities inside one to
// take(). The bracket is read as the block starts: an equity below it stays
// below every narrower one, one above it stays above; one inside goes to
// take(), which places it against the bracket as it then stands.
//
// The counting loops call nothing (a call would make the compiler keep
// their registers in memory): they note which groups of equities hold one
// inside in `mask`, one byte a group, and take() follows, after the counts
// below have been added. A narrowing meanwhile takes the whole block as
// seen, less the equities inside still to be placed (`pending`, see
// Quantiles::narrow).
constexpr int BLOCK_PATHS = 512;

// The number of bits set in 0..15.
constexpr unsigned char bits4[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

void take_marked(Quantiles& q, std::ptrdiff_t i, const double* v,
                 const unsigned char* mask, int groups, int width) {
  for (int g0 = 0; g0 < groups; g0 += 8) {
    uint64_t word = 0;
    std::memcpy(&word, mask + g0, std::min(8, groups - g0));
    if (word == 0) continue;
    for (int g = g0; g < std::min(groups, g0 + 8); g++) {
      unsigned inside = mask[g];
      while (inside) {
        const int k = g * width + __builtin_ctz(inside);
        inside &= inside - 1;
        q.take(i, v[k]);
        q.pending--;
      }
    }
  }
}

// The equities from `from` to the block's end one by one: the counts below
// into *c_lo, those inside into the mask, one group of one.
inline int mark_tail(const double* v, int from, int fill, double l, double h,
                     uint64_t* c_lo, unsigned char* mask) {
  int n_in = 0;
  for (int j = from; j < fill; j++) {
    *c_lo += v[j] < l;
    const bool in = (v[j] >= l) & (v[j] <= h);
    mask[j - from] = in;
    n_in += in;
  }
  return n_in;
}

// The end of a block's count for target i, after the groups of `width`
// equities up to j: the equities from j on one by one, the counts below
// (c_lo, with the groups') added, and the equities inside, n_in of them in
// the groups' mask, handed to take().
void finish_count(Quantiles& q, std::ptrdiff_t i, const double* v, int j, int fill,
                  uint64_t c_lo, int n_in, const unsigned char* mask, int width) {
  unsigned char tail[4];
  const int t_in = mark_tail(v, j, fill, q.lo[i], q.hi[i], &c_lo, tail);
  q.below[i] += c_lo;
  if (n_in + t_in == 0) return;
  q.pending = n_in + t_in;
  take_marked(q, i, v, mask, j / width, width);
  take_marked(q, i, v + j, tail, fill - j, 1);
}

void count_portable(Quantiles& q, std::ptrdiff_t i, const double* v, int fill) {
  const double l = q.lo[i], h = q.hi[i];
  uint64_t c_lo = 0;
  int n_in = 0, j = 0;
  unsigned char mask[BLOCK_PATHS / 2];
#ifdef __SSE2__
  // Two equities at a time: a true comparison is a mask of all ones, -1 as
  // an integer, so subtracting it counts.
  const __m128d L = _mm_set1_pd(l), Hi = _mm_set1_pd(h);
  __m128i acc = _mm_setzero_si128();
  for (; j + 2 <= fill; j += 2) {
    const __m128d x = _mm_loadu_pd(v + j);
    const __m128d under = _mm_cmplt_pd(x, L);
    acc = _mm_sub_epi64(acc, _mm_castpd_si128(under));
    const int inside = _mm_movemask_pd(_mm_andnot_pd(under, _mm_cmple_pd(x, Hi)));
    mask[j >> 1] = (unsigned char)inside;
    n_in += (inside & 1) + (inside >> 1);
  }
  uint64_t part[2];
  _mm_storeu_si128((__m128i*)part, acc);
  c_lo = part[0] + part[1];
#endif
  finish_count(q, i, v, j, fill, c_lo, n_in, mask, 2);
}

#if defined(__GNUC__) && defined(__x86_64__)
#define KOLV_SAMPLER_AVX2 1
// The same, four equities at a time.
__attribute__((target("avx2"))) void count_avx2(Quantiles& q, std::ptrdiff_t i,
                                                const double* v, int fill) {
  const double l = q.lo[i], h = q.hi[i];
  unsigned char mask[BLOCK_PATHS / 4];
  const __m256d L = _mm256_set1_pd(l), Hi = _mm256_set1_pd(h);
  __m256i acc = _mm256_setzero_si256();
  int n_in = 0, j = 0;
  for (; j + 4 <= fill; j += 4) {
    const __m256d x = _mm256_loadu_pd(v + j);
    const __m256d under = _mm256_cmp_pd(x, L, _CMP_LT_OQ);
    acc = _mm256_sub_epi64(acc, _mm256_castpd_si256(under));
    const int inside = _mm256_movemask_pd(
        _mm256_andnot_pd(under, _mm256_cmp_pd(x, Hi, _CMP_LE_OQ)));
    mask[j >> 2] = (unsigned char)inside;
    n_in += bits4[inside];
  }
  uint64_t part[4];
  _mm256_storeu_si256((__m256i*)part, acc);
  const uint64_t c_lo = part[0] + part[1] + part[2] + part[3];
  finish_count(q, i, v, j, fill, c_lo, n_in, mask, 4);
}
#endif

void Quantiles::flush() {
  for (int m = 0; m < H; m++) {
    if (!step_open[m]) continue;
    const double* v = block + (std::ptrdiff_t)m * stride;
    for (int t = 0; t < T; t++) {
      const std::ptrdiff_t i = (std::ptrdiff_t)m * T + t;
#ifdef KOLV_SAMPLER_AVX2
      if (wide) {
        count_avx2(*this, i, v, fill);
        continue;
      }
#endif
      count_portable(*this, i, v, fill);
    }
  }
  done += fill;
  fill = 0;
}

// The k-th equity of the target when the bracket holds it: true and *out;
// otherwise false, with the bracket reset for another pass on the side
// that holds it.
bool resolve(Quantiles& q, std::ptrdiff_t i, double* out) {
  Target& x = q.tg[i];
  if (!x.overflow) {
    const double j = x.k - (double)q.below[i];
    const double nl = (double)x.eqlo, ns = (double)x.size;
    if (j >= 1 && j <= nl + ns + (double)x.eqhi) {
      if (j <= nl) {
        *out = q.lo[i];
      } else if (j <= nl + ns) {
        const uint64_t at = (uint64_t)(j - nl - 1);
        std::nth_element(x.buf, x.buf + at, x.buf + x.size);
        *out = x.buf[at];
      } else {
        *out = q.hi[i];
      }
      return true;
    }
    if (j < 1) {
      q.hi[i] = std::nextafter(q.lo[i], -INFINITY);
      q.lo[i] = -INFINITY;
    } else {
      q.lo[i] = std::nextafter(q.hi[i], INFINITY);
      q.hi[i] = INFINITY;
    }
  } else {
    q.lo[i] = -INFINITY;
    q.hi[i] = INFINITY;
  }
  x.z = 4 * x.z;
  x.overflow = false;
  return false;
}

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

namespace {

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
