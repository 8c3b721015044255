// The equity quantiles of the sampler: per step, the order statistics of
// given ranks of the paths' equities, exactly, in memory that does not grow
// with the number of paths (kolv_sample_equity, sampler_equity.cpp, hands
// the paths to Quantiles, a visitor of the row draws, sampler_draws.h).
// All inline, compiled in the entry point's unit with the loop that draws
// the paths: in a unit of their own the quantiles took over a quarter longer
// (bench/risk.R).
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
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Buffer size for a target of rank fraction p over n paths with spread z.
inline uint64_t target_cap(double p, uint64_t n, double z) {
  const double wmax = z * std::sqrt(p * (1 - p) * (double)n / 4) + 2;
  const double c = 2 * std::ceil(2 * wmax + 4) + 16;
  return c >= (double)n ? n : (uint64_t)c;
}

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

inline void Quantiles::narrow(std::ptrdiff_t i) {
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
inline void Quantiles::take(std::ptrdiff_t i, double v) {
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

// The number of bits set in 0..15.
constexpr unsigned char bits4[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

inline void take_marked(Quantiles& q, std::ptrdiff_t i, const double* v,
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
inline void finish_count(Quantiles& q, std::ptrdiff_t i, const double* v, int j, int fill,
                         uint64_t c_lo, int n_in, const unsigned char* mask, int width) {
  unsigned char tail[4];
  const int t_in = mark_tail(v, j, fill, q.lo[i], q.hi[i], &c_lo, tail);
  q.below[i] += c_lo;
  if (n_in + t_in == 0) return;
  q.pending = n_in + t_in;
  take_marked(q, i, v, mask, j / width, width);
  take_marked(q, i, v + j, tail, fill - j, 1);
}

inline void count_portable(Quantiles& q, std::ptrdiff_t i, const double* v, int fill) {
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
__attribute__((target("avx2"))) inline void count_avx2(Quantiles& q, std::ptrdiff_t i,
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

inline void Quantiles::flush() {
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
inline bool resolve(Quantiles& q, std::ptrdiff_t i, double* out) {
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

#endif
