// The parts of the path walk that do not depend on the evaluator (the
// walk itself is the template in walk.h): the preparation of a call, the
// range checks, the per-path HPR source, and the decoding of path numbers
// into rows.
//
// Every decoding here gives the digits trunc(fmod(x / pow(B, m), B)) of the
// plain walk; the arguments that the shortcuts give the same integers are
// stated with each.
#include "walk.h"

#include <climits>
#include <cstring>

namespace {

[[noreturn]] void undecodable(double x, int B) {
  const char* name = ISNAN(x) ? "NaN" : x > 0 ? "Inf" : "-Inf";
  if (R_FINITE(x))
    Rf_error("sampled path number %g does not decode into the %d outcome rows",
             x, B);
  Rf_error("sampled path number %s does not decode into the %d outcome rows",
           name, B);
}

}  // namespace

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

// For B >= 2 with 2^(L-1) < B <= 2^L: magic = floor(2^(63+L) / B) + 1 fits
// in 64 bits, and for every n < 2^53, floor(n * magic / 2^(63+L)) is
// floor(n / B): n * magic / 2^(63+L) exceeds n / B by less than
// 2^53 / 2^(63+L) < 1 / B, and n / B is at least 1 / B below the next
// integer.
SampleDecoding sample_decoding(int B, int H, const double* powB,
                               double largest, uint32_t* pow2mod) {
  SampleDecoding sd{B, H, powB, 1.0 / B, false, 0, 0, 0, pow2mod, false};
  // Quotients x / powB[m] are at most x: only the exponents of numbers up
  // to `largest` are read.
  if (B >= 1 && largest >= 9007199254740992.0) {
    const int top = std::min(std::ilogb(largest) - 52, KOLV_POW2_EXPONENTS - 1);
    uint64_t p2 = 1 % (uint64_t)B;
    for (int e = 0; e <= top; e++) {
      pow2mod[e] = (uint32_t)p2;
      p2 *= 2;
      if (p2 >= (uint64_t)B) p2 -= B;
    }
  }
  // Whether the tabled powers never decrease, so that once a quotient of a
  // number x >= 0 falls below 1 all later ones lie below it.
  sd.increasing = true;
  for (int m = 1; m < H; m++)
    if (!(powB[m] >= powB[m - 1])) sd.increasing = false;
  if (B < 2) return sd;
  int L = 0;
  while (((uint64_t)1 << L) < (uint64_t)B) L++;
  sd.magic = (uint64_t)((((unsigned __int128)1) << (63 + L)) / (uint64_t)B) + 1;
  sd.shift = L - 1;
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
  sd.integer = true;
  sd.digits = digits;
  return sd;
}

// trunc(fmod(x / powB[m], B)) for every step. For a non-negative quotient y
// below 2^53 that is floor(y) mod B, taken here in integers. A finite
// quotient at or above 2^53 is a whole number M * 2^e (M < 2^53 its
// significand, e >= 1), and fmod, which is exact, gives y mod B =
// ((M mod B) * (2^e mod B)) mod B, also taken in integers (the product is
// below 2^62). Other quotients (infinite or NaN) go through fmod itself.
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
namespace {
// n mod B for n < 2^53 and B >= 2, through the magic of sample_decoding.
inline uint64_t mod_below_2_53(uint64_t n, const SampleDecoding& sd) {
  const uint64_t q = (uint64_t)(((unsigned __int128)n * sd.magic) >> 64) >> sd.shift;
  return n - q * (uint64_t)sd.B;
}
}  // namespace

void decode_sampled(double x, const SampleDecoding& sd, int* d) {
  const int B = sd.B, H = sd.H;
  const double two53 = 9007199254740992.0;
  const uint64_t two53_int = (uint64_t)1 << 53;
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
    if (y >= 0 && y < 1 && sd.increasing) {
      // Every later quotient lies in [0, y] too: its digit is 0.
      for (; m < H; m++) d[m] = 0;
      return;
    }
    if (y >= 0 && y < two53) {
      const long long n = (long long)y;
      long long q = (long long)((double)n * sd.invB);
      long long r = n - q * B;
      if (r < 0) r += B;
      else if (r >= B) r -= B;
      d[m] = (int)r;
    } else if (y >= two53 && y < INFINITY && B >= 2) {
      uint64_t bits;
      __builtin_memcpy(&bits, &y, sizeof bits);
      const uint64_t M = (bits & (((uint64_t)1 << 52) - 1)) | ((uint64_t)1 << 52);
      const int e = (int)(bits >> 52) - 1075;
      const uint64_t p2 = sd.pow2mod[e];
      // (With B a power of two, 2^e mod B is mostly 0, and so is the digit.)
      const uint64_t r = p2 == 0 ? 0 : mod_below_2_53(M, sd) * p2;
      d[m] = (int)(r < two53_int ? mod_below_2_53(r, sd) : r % (uint64_t)B);
    } else {
      const double t = std::trunc(std::fmod(y, (double)B));
      if (!(t >= 0 && t < B)) undecodable(x, B);
      d[m] = (int)t;
    }
  }
}

void decode_sampled_batch(const double* x, int count, const SampleDecoding& sd,
                          int* digits) {
  for (int i = 0; i < count; i++)
    decode_sampled(x[i], sd, digits + (std::ptrdiff_t)i * sd.H);
}

// R_alloc scratch of n doubles, 16-byte aligned, for evaluators that read
// it two doubles at a time.
double* alloc_aligned(size_t n) {
  char* raw = R_alloc(n * sizeof(double) + 16, 1);
  return (double*)(raw + ((16 - (uintptr_t)raw % 16) % 16));
}

void walk_first_path(const WalkSpec& ws, PathHpr* src, int* nprot) {
  const int H = ws.H, B = ws.B;
  int nr = ws.table_rows;
  if (!ws.fixed) {
    kolv_check_class(ws.object);
    HprInputs in;
    kolv_hpr_inputs(ws.object, &in, nprot);
    nr = in.nr;
    src->lv = kolv_leverage(in.adjust);
    src->nc = in.nc;
    const size_t entries = (size_t)in.nr * in.nc;
    double* coef = entries <= KOLV_LOCAL_COEF
                       ? src->local
                       : (double*)R_alloc(entries + 1, sizeof(double));
    for (int row = 0; row < in.nr; row++)
      for (int j = 0; j < in.nc; j++)
        coef[(std::ptrdiff_t)row * in.nc + j] = kolv_coef(
            in.fraction[j], in.outcomes[row + (std::ptrdiff_t)j * in.nr],
            in.worstLoss[j]);
    src->coef = coef;
  }
  if (H > 0 && B < 1)
    Rf_error("prob has no outcome rows to draw a path of %d steps from", H);
  if (H > 0 && B > nr)
    Rf_error("prob has %d outcome rows, but outcomes has only %d", B, nr);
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
  ws->path = PROTECT(Rf_allocVector(INTSXP, H));
  ++*nprot;
  ws->digits = nullptr;
  ws->table = nullptr;
  ws->table_rows = 0;
  if (ws->fixed) {
    // hpr(object, TRUE, NULL): the combined HPR of every row in row order,
    // filled straight into scratch (no order vector or result matrix).
    kolv_check_class(object);
    HprInputs in;
    kolv_hpr_inputs(object, &in, nprot);
    double* T = (double*)R_alloc((size_t)in.nr + 1,
                                 sizeof(double) + sizeof(int));
    int* order = (int*)(T + in.nr + 1);
    for (int row = 0; row < in.nr; row++) order[row] = row;
    hpr_fill(in, order, in.nr, true, 1, T);
    ws->table = T;
    ws->table_rows = in.nr;
  }
}

WalkRange walk_range(const WalkSpec& ws) {
  WalkRange range;
  range.sampling = ws.sample > 0;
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
  range.first = (long long)first;
  range.count = (double)range.first <= last
                    ? (long long)std::floor(last) - range.first + 1
                    : 0;
  if (!range.sampling && range.count > 0 && range.first < 0)
    Rf_error("path number %lld is negative", range.first);
  // Above 2^53 the doubles x = u * (sample - 1) are no longer every whole
  // number: their low digits are lost and the paths are not drawn evenly.
  // The values stay as they are; the caller is told, before any draw (under
  // options(warn = 2) the warning leaves as an error, with nothing to undo).
  if (range.sampling && ws.sample - 1 > 9007199254740992.0)
    Rf_warning("sample - 1 = %.15g exceeds 2^53: the sampled path numbers "
               "lose their low digits, so the estimate is biased; use "
               "prob_drawdown() or prob_profit() of the Kolv package with "
               "method = \"sample\" instead",
               ws.sample - 1);
  return range;
}

// The step HPRs of a sampled batch of the per-path source. The HPR of step
// m and the equity after it depend on the path's digits 0..m alone, and its
// multiplier on digits 0..m-1, so paths that share their first digits share
// those values: each is formed once, by the same operations on the same
// operands as path by path.
//
// The paths are sorted by their digits (any order in which the paths that
// share a first stretch of digits lie side by side: here by a key of the
// first digits, then the bytes of the rest), and lcp[s] is the number of
// first digits that sorted path s shares with path s-1. Path s is then
// formed from step lcp[s] on: at that step it shares its equity and
// multiplier with the nearest earlier path that is formed at that step
// (the digits that two sorted paths share are the fewest that the paths
// between them share with their neighbours), and its steps before lcp[s]
// are those of path s-1, copied last. Step by step across the paths, so
// that their independent multipliers overlap.
namespace {

// The sums of step m for the paths path[0..n-1] of a batch (path p on the
// rows d[p * H ..], at equity equity[slot[t]] with multiplier mult[t]),
// two paths at a time, each lane with the coefficients of its own row:
// the bits of PathHpr::step for each.
template <int NC>
void step_rows(const PathHpr& src, int n, const int* slot, const int* path,
               const int* d, int H, int m, const double* mult,
               double* equity, double* out) {
  const int nc = NC > 0 ? NC : src.nc;
  const kolv_v2d zero = {0.0, 0.0};
  int t = 0;
  for (; t + 2 <= n; t += 2) {
    const int sa = slot ? slot[t] : t, sb = slot ? slot[t + 1] : t + 1;
    const int pa = path ? path[sa] : sa, pb = path ? path[sb] : sb;
    const std::ptrdiff_t ata = (std::ptrdiff_t)pa * H + m;
    const std::ptrdiff_t atb = (std::ptrdiff_t)pb * H + m;
    kolv_v2d e = {equity[sa], equity[sb]};
    const kolv_v2d ruin = kolv_le(e, zero);
    if (kolv_all(ruin)) {
      out[ata] = 0;
      out[atb] = 0;
      continue;
    }
    const double* ca = src.coef + (std::ptrdiff_t)d[ata] * nc;
    const double* cb = src.coef + (std::ptrdiff_t)d[atb] * nc;
    kolv_v2d mu;
    __builtin_memcpy(&mu, mult + t, sizeof mu);
    kolv_v2d sum = zero;
#pragma GCC unroll 16
    for (int j = 0; j < nc; j++) sum = sum + kolv_v2d{ca[j], cb[j]} * mu;
    const kolv_v2d S = kolv_step_lanes(sum, ruin, e);
    out[ata] = S[0];
    out[atb] = S[1];
    equity[sa] = e[0];
    equity[sb] = e[1];
  }
  for (; t < n; t++) {
    const int sa = slot ? slot[t] : t;
    const int pa = path ? path[sa] : sa;
    const std::ptrdiff_t at = (std::ptrdiff_t)pa * H + m;
    double e = equity[sa];
    out[at] = e <= 0 ? 0 : src.step<NC>(d[at], mult[t], e);
    equity[sa] = e;
  }
}

template <int NC>
double shared_paths(const PathHpr& src, const int* d, int H, int count,
                    char* scratch, double* out) {
  struct Keyed {
    uint64_t key;
    int at;
  };
  Keyed* keyed = (Keyed*)scratch;
  int* order = (int*)(keyed + count);
  int* lcp = order + count;
  int* active = lcp + count;
  double* equity = (double*)(((uintptr_t)(active + count) + 15) & ~(uintptr_t)15);
  double* mult = equity + count;
  // The key: the first q digits, digit 0 the most significant, with
  // base^q <= 2^64 for the largest digit value + 1 in the batch.
  int base = 1;
  for (std::ptrdiff_t t = 0; t < (std::ptrdiff_t)count * H; t++)
    base = std::max(base, d[t] + 1);
  int q = 0;
  for (uint64_t p = 1; q < H && p <= UINT64_MAX / (uint64_t)base; q++)
    p *= (uint64_t)base;
  for (int i = 0; i < count; i++) {
    const int* di = d + (std::ptrdiff_t)i * H;
    uint64_t kk = 0;
    for (int m = 0; m < q; m++) kk = kk * (uint64_t)base + (uint64_t)di[m];
    keyed[i] = Keyed{kk, i};
  }
  const size_t rest = (size_t)(H - q) * sizeof(int);
  std::sort(keyed, keyed + count, [&](const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return a.key < b.key;
    if (rest == 0) return false;
    return std::memcmp(d + (std::ptrdiff_t)a.at * H + q,
                       d + (std::ptrdiff_t)b.at * H + q, rest) < 0;
  });
  for (int i = 0; i < count; i++) order[i] = keyed[i].at;
  lcp[0] = 0;
  double shared = 0;
  for (int s = 1; s < count; s++) {
    const int* a = d + (std::ptrdiff_t)order[s - 1] * H;
    const int* b = d + (std::ptrdiff_t)order[s] * H;
    int m = 0;
    while (m < H && a[m] == b[m]) m++;
    lcp[s] = m;
    shared += m;
  }
  // Step by step: the paths formed at step m are those with lcp <= m, in
  // sorted order; the list grows at the steps where some lcp is reached.
  int n_active = 0, next = 0;
  double formed = 0, pows = 0;
  for (int m = 0; m < H; m++) {
    if (m == next) {
      n_active = 0;
      next = H;
      for (int s = 0; s < count; s++) {
        if (lcp[s] <= m)
          active[n_active++] = s;
        else
          next = std::min(next, lcp[s]);
      }
    }
    formed += n_active;
    // The multipliers first, for all the paths of the step (their pows
    // overlap), then the sums.
    if (m == 0) {
      for (int t = 0; t < n_active; t++) {
        equity[active[t]] = 1.0;
        mult[t] = 1.0;
      }
    } else {
      double last_e = 1.0, last_mult = 1.0;
      for (int t = 0; t < n_active; t++) {
        const int s = active[t];
        double e, mu;
        if (s > 0 && lcp[s] == m) {
          e = last_e;
          mu = last_mult;
          equity[s] = e;
        } else {
          e = equity[s];
          mu = 1.0;
          if (e > 0 && e != 1) {
            mu = kolv_multiplier(src.lv, e);
            pows += (e < src.lv.target ? src.lv.e_below : src.lv.e_above) != 0;
          }
        }
        last_e = e;
        last_mult = mu;
        mult[t] = mu;
      }
    }
    step_rows<NC>(src, n_active, active, order, d, H, m, mult, equity, out);
  }
  for (int s = 1; s < count; s++)
    if (lcp[s] > 0)
      std::memcpy(out + (std::ptrdiff_t)order[s] * H,
                  out + (std::ptrdiff_t)order[s - 1] * H,
                  (size_t)lcp[s] * sizeof(double));
  // The pows saved per path, had the shared steps been formed at the rate
  // of the others.
  return formed > 0 ? pows / formed * shared / count : 0;
}

// The same path by path in the lanes of the batch, sharing nothing.
template <int NC>
void plain_paths(const PathHpr& src, const int* d, int H, int count,
                 char* scratch, double* out) {
  double* equity = (double*)scratch;
  double* mult = equity + count;
  for (int i = 0; i < count; i++) equity[i] = 1.0;
  for (int m = 0; m < H; m++) {
    // The multipliers first (their pows overlap), then the sums.
    for (int i = 0; i < count; i++) {
      const double e = equity[i];
      mult[i] = e <= 0 || e == 1 ? 1.0 : kolv_multiplier(src.lv, e);
    }
    step_rows<NC>(src, count, nullptr, nullptr, d, H, m, mult, equity, out);
  }
}

}  // namespace

double PathHpr::paths(const int* d, int H, int count, bool share,
                      char* scratch, double* out) const {
  if (H == 0 || count == 0) return 0;
  double shared = 0;
  const auto run = [&](auto NC) {
    constexpr int nc_fixed = decltype(NC)::value;
    if (share)
      shared = shared_paths<nc_fixed>(*this, d, H, count, scratch, out);
    else
      plain_paths<nc_fixed>(*this, d, H, count, scratch, out);
  };
  if (!kolv_step_shapes(nc, run)) run(std::integral_constant<int, 0>());
  return shared;
}
