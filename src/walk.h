// The path walk shared by prob_profit and probRD: its contract with the
// evaluators, and the walk itself, a template that each entry point's unit
// instantiates for its own evaluator. walk.cpp holds the parts that do not
// depend on the evaluator: the preparation of the call, the range checks,
// the set-up of the per-path HPR source and the decoding of path numbers.
//
// A path of H steps decodes from its path number least significant digit
// first in base B (the number of outcome rows): step 0 takes the lowest
// digit. The walk visits trunc(beg - 1) .. end - 1, or as many random path
// numbers, and hands the evaluator runs of paths.
//
// How an enumeration is organised. The steps 0..k-1 of a path depend only
// on its k lowest digits (its low index j), so everything the evaluator and
// the recurrence carry over those steps is folded once per call into a low
// table of B^k entries. Consecutive path numbers that share their digits
// from k on form a run; a path then only pays for its last H - k steps.
// Folding a prefix once instead of once per path repeats exactly the same
// operations on the same operands in the same order, so no bit changes.
// With the per-path source the multiplier of step m depends on the first m
// digits alone: past the table, the multipliers of the next steps are
// tabled level by level (Walker::build_levels), so that a run's paths take
// theirs side by side and pay no pow; sampled batches share the steps of
// the paths' common first digits (PathHpr::paths).
// The path probability multiplies from step H-1 down, so the products over
// the slow, high digits are kept on a stack and shared by consecutive paths
// in the same way; an evaluator may take a run's probabilities as the
// product shared by each turn of the lowest digit (WalkRun::turn), and form
// them itself.
#ifndef KOLV_WALK_H
#define KOLV_WALK_H

#include "avx2.h"
#include "kolv.h"
#include "lanes.h"
#include "steps.h"

#include <cstring>

// Upper bounds on the low table (with the evaluator's scratch for it),
// whatever the horizon and range. With the per-path source every entry
// saves the step HPRs (and their multipliers) of its low steps for every
// path that shares them; with the fixed table the table is read once per
// run of paths and is kept small enough to stay near the core.
constexpr double KOLV_TABLE_BYTES = 4.0 * 1024 * 1024;
constexpr double KOLV_FIXED_TABLE_BYTES = 1.0 * 1024 * 1024;

// With the per-path source, upper bound on the levels of multipliers past
// the low table (with the equities they are formed from). The multiplier
// of step m depends on the first m digits alone, so the multipliers of
// steps k+1.. are tabled by those digits: B^m per level, one pow each,
// instead of one pow for every path at every step past the table.
constexpr double KOLV_LEVEL_BYTES = 24.0 * 1024 * 1024;
// Most levels of multipliers (the bound above ends them sooner for B >= 2).
constexpr int KOLV_MAX_LEVELS = 48;

// Most paths a run holds, and most doubles of per-path step HPRs it buffers.
constexpr int KOLV_RUN_PATHS = 10000;
constexpr double KOLV_RUN_DOUBLES = 1 << 20;

// Most steps (paths times horizon) of a sampled batch, with the fixed table
// and with the per-path source.
constexpr double KOLV_SAMPLED_STEPS = 1 << 15;
constexpr double KOLV_SAMPLED_PP_STEPS = 1 << 16;
constexpr int KOLV_SAMPLED_PP_PATHS = 1024;

// Horizons above KOLV_LONG_STEPS walk one path at a time with no per-step
// buffers (Walker::walk_long), so that the scratch of a call stays bounded
// whatever the horizon: up to it the per-step buffers of the runs and
// batches (step HPRs, step probabilities, the products over the high
// steps, sampled digits and the powers of B) take at most about 28 bytes
// a step, 28 MiB.
constexpr int KOLV_LONG_STEPS = 1 << 20;
// Calls of at most KOLV_FEW_PATHS paths take them one at a time as well:
// for so few, the table and the run buffers cost more than they save.
constexpr long long KOLV_FEW_PATHS = 3;
// Powers of B that sampled numbers of a long path are decoded with: for
// B >= 2, pow(B, m) overflows to +Inf from m = 1024 on, so every finite
// number has digit trunc(fmod(x / Inf, B)) = 0 there; for B = 1 every
// digit is that of step 0.
constexpr int KOLV_LONG_POWERS = 1100;

// What an entry point hands the walk. Filled by walk_prepare.
struct WalkSpec {
  SEXP object;
  double beg, end, sample;
  int H;                  // horizon
  int B;                  // row count of prob: the base of path numbers
  const double* prob;     // converted prob
  bool fixed;             // fixed HPR table (the multiplier is off)
  SEXP path;              // integer path vector of H entries
  const double* table;    // fixed source: hpr(object, TRUE, NULL)
  int table_rows;
};

// Allocates and protects the path vector and, for the fixed source, the
// table T (counted in *nprot), after reading elements 1 and 4.
void walk_prepare(SEXP object, SEXP prob, SEXP adjust, int H, double beg,
                  double end, double sample, WalkSpec* ws, int* nprot);

// The kinds of run the walk hands an evaluator.
enum class RunKind {
  // Enumerated with the fixed table: consecutive paths that share their
  // steps from k on, and so their step HPRs S[0..H-k-1] and step
  // probabilities ph[0..H-k-1].
  Shared,
  // Enumerated with the per-path source: the same, but path i has its own
  // step HPRs at S + i * (H - k).
  PerPath,
  // A batch of sampled paths: no low steps (k = 0), every path starting
  // from the one low-table entry, with step HPRs and step probabilities of
  // its own at S + i * H and ph + i * H.
  Sampled
};

// A run of paths handed to an evaluator.
struct WalkRun {
  RunKind kind;
  int count;            // paths in the run
  int k;                // steps 0..k-1 come from the low table
  int H;
  long long j0;         // low-table index of the first path (enumerated
                        // runs: path i has entry j0 + i)
  const double* low;    // low-table entry j0 (Sampled: the one entry)
  int entry;            // doubles per low-table entry
  const double* P;      // path probabilities, multiplied from step H-1 down
  const double* S;      // step HPRs of steps k..H-1
  const double* ph;     // prob of the rows of steps k..H-1
  // With B >= Eval::turn_rows > 0, enumerated runs of H >= 1 give their path
  // probabilities by turns of the lowest digit in place of P (null then):
  // turn[t] is the shared product top[1] of the higher steps in the t-th
  // turn the run touches, d0 the lowest digit of its first path, so path i
  // has probability turn[(d0 + i) / B] * prob[(d0 + i) % B] (walk_turn_prob
  // forms them). Otherwise turn is null.
  const double* turn;
  int d0;
  int B;
  const double* prob;
  double* scratch;      // with turn: room for count doubles, for the
                        // evaluator; otherwise null

  // Distances between the paths' low entries, step HPRs and step
  // probabilities.
  std::ptrdiff_t low_stride() const { return kind == RunKind::Sampled ? 0 : entry; }
  std::ptrdiff_t s_stride() const {
    return kind == RunKind::Shared ? 0 : kind == RunKind::PerPath ? H - k : H;
  }
  std::ptrdiff_t ph_stride() const { return kind == RunKind::Sampled ? H : 0; }
};

// What an evaluator gives the walk. It derives from WalkEvalDefaults and
// provides
//   int entry_size(int k);               // doubles per low-table entry
//   void low_init(double* e);            // the state before step 0
//   void low_step(double* child, const double* parent, int m, int row,
//                 double S);             // fold step m on `row`
//   void run(const WalkRun& r);          // evaluate and accumulate a run
//   template <class Steps>
//   void path(const int* d, int H, const double* prob, Steps& s);
//                                        // one long path: s.next(d[m])
//                                        // gives S[m], in step order
// and overrides what it needs of the defaults below.
struct Scratch;
struct WalkEvalDefaults {
  static constexpr bool uses_path_prob = false;  // whether P is needed
  // Fewest rows from which enumerated runs give P by turns (WalkRun::turn)
  // instead; 0: never.
  static constexpr int turn_rows = 0;
  static constexpr bool uses_step_prob = false;  // whether ph is needed
  static constexpr bool can_settle = false;      // whether settled() can hold
  // Most low steps it takes, with the fixed table or the per-path source.
  static int max_low_steps(bool) { return 64; }
  // Fewest paths per low-table entry, for B outcome rows and n paths:
  // building an entry costs about what finishing a path does, and with the
  // fixed source, whose paths are cheap, a B^2-th of them and at most a
  // 16th.
  static double paths_per_entry(int B, bool fixed, double) {
    return fixed ? std::max(B * B, 16) : B;
  }
  // The depth to take instead of k, the deepest these bounds allow, for n
  // paths of horizon H (at most k).
  static int low_steps(int k, int, bool, double, int) { return k; }
  // Whether a path at low-table entry e needs no later step HPRs.
  bool settled(const double*) const { return false; }
  // The table's low steps, before it is built.
  void set_low_steps(int) {}
  // Scratch doubles per entry for low_built.
  static int aux_size(int) { return 0; }
  // The table of n entries is ready; aux has aux_size(k) * n doubles, and
  // sc.more() gives any further scratch.
  void low_built(const double*, long long, double*, Scratch&) {}
};

// The range of a call: the first counter and the number of paths. Raises
// the walk's errors for a range it cannot count, and warns when sampled
// numbers are too large to be whole (walk.cpp).
struct WalkRange {
  long long first;
  long long count;
  bool sampling;
};
WalkRange walk_range(const WalkSpec& ws);

// The interrupt check comes at every counter c with c mod 10000 = 999, the
// remainder taken as non-negative: for c >= 0 that is c % 10000 == 999, and
// negative counters (sampled ranges may start below 0) are checked once
// every 10,000 paths as well.
inline long long walk_check_phase(long long c) {
  const long long r = c % 10000;
  return r < 0 ? r + 10000 : r;
}
inline bool walk_interrupt_due(long long c) { return walk_check_phase(c) == 999; }
// Paths to visit before counter c reaches the next interrupt check, c
// itself included.
inline long long walk_until_check(long long c) {
  const long long r = walk_check_phase(c);
  return r < 999 ? 999 - r : 10999 - r;
}
// Whether counters c..c+count-1 hold an interrupt check.
inline bool walk_check_within(long long c, long long count) {
  return walk_interrupt_due(c) || walk_until_check(c) < count;
}

// Step HPRs of the per-path source: the recurrence of hpr for one row order.
constexpr size_t KOLV_LOCAL_COEF = 64;
struct PathHpr {
  Leverage lv;
  const double* coef;  // coef[row * nc + j] = (fraction[j] * outcome) / -worstLoss[j]
  int nc;
  // coef itself when it has at most KOLV_LOCAL_COEF entries (a call of a
  // few paths then allocates nothing for it).
  double local[KOLV_LOCAL_COEF];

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
  // One step with the multiplier formed from the equity, as hpr does. At
  // equity exactly 1 the multiplier is pow(1, e) = 1 for every e (NaN
  // included), with no call.
  template <int NC = 0>
  double step(int row, double& equity) const {
    if (equity <= 0) return 0;
    if (equity == 1) return step<NC>(row, 1.0, equity);
    return step<NC>(row, kolv_multiplier(lv, equity), equity);
  }
  // The step HPRs of `count` whole paths from equity 1, path i on the rows
  // d[i * H ..] into out + i * H (walk.cpp). With `share`, paths that
  // share their first digits share those steps, which are formed once, and
  // the pows saved per path are returned; otherwise the paths are
  // formed step by step across the batch. `scratch` holds
  // paths_scratch(count) bytes, 16-byte aligned.
  double paths(const int* d, int H, int count, bool share, char* scratch,
               double* out) const;
  static size_t paths_scratch(int count) { return (size_t)count * 48 + 32; }
  double multiplier(double equity) const {
    return equity <= 0 ? 1.0 : kolv_multiplier(lv, equity);
  }
};

// Where the first path is visited: for the per-path source the class test
// and conversions of the hpr call that the first path would make (counted
// in *nprot) and the coefficients of `src`; for both sources the check of
// the rows a path can take.
void walk_first_path(const WalkSpec& ws, PathHpr* src, int* nprot);

// Integer digits of path number c (0 <= c < 2^31) in base B, step 0 the
// lowest.
void decode_integer(long long c, int B, int H, int* d);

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
  // pow2mod[e] = 2^e mod B for e < KOLV_POW2_EXPONENTS (B >= 1), for the
  // digits of quotients at or above 2^53.
  const uint32_t* pow2mod;
  // Whether powB never decreases (see decode_sampled).
  bool increasing;
};
// Exponents e of the whole doubles M * 2^e at or above 2^53 (M < 2^53).
constexpr int KOLV_POW2_EXPONENTS = 1024;
// Entries of pow2mod that numbers up to `largest` read: the exponents e of
// the whole doubles at or above 2^53 not above it, none below 2^53.
inline int pow2_exponents(double largest) {
  return largest >= 9007199254740992.0
             ? std::min(std::ilogb(largest) - 52, KOLV_POW2_EXPONENTS - 1) + 1
             : 0;
}
// Fills the decoding for powB[0..H-1] and numbers up to `largest`, with
// `pow2mod` scratch of pow2_exponents(largest) entries.
SampleDecoding sample_decoding(int B, int H, const double* powB,
                               double largest, uint32_t* pow2mod);
// The digits trunc(fmod(x / powB[m], B)) of one sampled number, steps 0 to
// sd.H - 1, and of `count` numbers into digits + i * sd.H.
void decode_sampled(double x, const SampleDecoding& sd, int* d);
void decode_sampled_batch(const double* x, int count, const SampleDecoding& sd,
                          int* digits);

// R_alloc scratch of n doubles, 16-byte aligned, for evaluators that read
// it two doubles at a time.
double* alloc_aligned(size_t n);

// Scratch pieces carved out of one block, each 16-byte aligned: every
// piece is planned first, then the block is taken at once. A block that
// fits in KOLV_LOCAL_SCRATCH bytes lives in the Scratch itself, on the
// stack (once R_CheckStack has found room for it), so a call of a few
// paths allocates nothing, and a call's scratch is memory that earlier
// calls have touched: memory fresh from R_alloc costs a page fault every
// 4 KB, which for a call of about 10^5 paths can be a tenth of its time or
// more. A larger block comes from R_alloc. After take, more() gives further
// pieces from what the Scratch has left, or else from R_alloc.
constexpr size_t KOLV_LOCAL_SCRATCH = 65536;
struct Scratch {
  size_t bytes = 0;
  size_t used = 0;
  char* base = nullptr;
  alignas(16) char local[KOLV_LOCAL_SCRATCH];
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  template <class T>
  size_t plan(size_t n) {
    const size_t off = (bytes + 15) & ~(size_t)15;
    bytes = off + n * sizeof(T);
    return off;
  }
  void take() {
    if (bytes <= KOLV_LOCAL_SCRATCH) {
      // Called below the frame that holds local, R_CheckStack counts all
      // of it in the stack it finds in use.
      R_CheckStack();
      base = local;
    } else {
      base = (char*)alloc_aligned(bytes / sizeof(double) + 1);
    }
    used = bytes;
  }
  template <class T>
  T* at(size_t off) const {
    return (T*)(base + off);
  }
  template <class T>
  T* more(size_t n) {
    const size_t off = (used + 15) & ~(size_t)15;
    if (base == local && off + n * sizeof(T) <= KOLV_LOCAL_SCRATCH) {
      used = off + n * sizeof(T);
      return (T*)(local + off);
    }
    return (T*)alloc_aligned((n * sizeof(T) + sizeof(double) - 1) /
                             sizeof(double));
  }
};

// P = 1.0 multiplied by prob[path[m]] for m from H-1 down to 0.
inline double path_prob(const double* prob, const int* d, int H) {
  double P = 1.0;
  for (int m = H - 1; m >= 0; m--) P = P * prob[d[m]];
  return P;
}

// out[q] = t1 * pr[q] for q < len: the probabilities of paths whose
// lowest digit runs through the rows of pr under the shared product t1.
inline void walk_fill_prob(double t1, const double* pr, int len, double* out) {
  const kolv_v2d t2 = {t1, t1};
  int q = 0;
  for (; q + 2 <= len; q += 2) {
    kolv_v2d x;
    __builtin_memcpy(&x, pr + q, sizeof x);
    x = t2 * x;
    __builtin_memcpy(out + q, &x, sizeof x);
  }
  if (q < len) out[q] = t1 * pr[q];
}

// The path probabilities of a run given by turns, out[i] for i < count:
// those that Walker::advance forms.
inline void walk_turn_prob(const WalkRun& r, double* out) {
  int i = 0, a = r.d0;
  for (const double* t = r.turn; i < r.count; t++, a = 0) {
    const int len = std::min(r.B - a, r.count - i);
    walk_fill_prob(*t, r.prob + a, len, out + i);
    i += len;
  }
}

// The state of the walk over one call, all in R_alloc scratch.
template <class Eval>
struct Walker {
  const WalkSpec& ws;
  Eval& ev;
  int B, H;
  int k = 0;             // low steps
  long long Bk = 1;      // B^k, entries of the low table
  int E = 0;             // doubles per evaluator entry
  double* low;           // evaluator's low table, Bk * E
  double* low_equity;    // per-path source: equity after k steps
  double* low_mult;      // per-path source: multiplier of step k
  // Per-path source, enumerated: the multipliers of steps k..k2, level m
  // (B^m entries, by the first m digits) at lev[m - k]; lev[0] is low_mult.
  int k2 = 0;
  const double* lev[KOLV_MAX_LEVELS + 1];
  double* run_mult;      // multipliers of a run's step past k2
  int* run_pos;          // a run's live paths, and where their HPRs go
  int* run_at;
  bool wide_steps = false;  // whether run_steps takes the AVX2 kernel
  PathHpr src;
  int* d;                // digits of the current path (the path vector)
  int* digits;           // sampled batch: the digits of every path
  double* top;           // top[m] = 1.0 * prob[d[H-1]] * ... * prob[d[m]]
  double* P;             // run buffers
  double* turn;          // a run's turns (WalkRun::turn)
  bool turns = false;    // whether enumerated runs give P by turns
  unsigned char* low_settled;  // per-path source: whether entry j is settled
  double* run_equity;
  double* S;
  double* ph;
  double* tmp;           // one entry, for folding in place
  char* path_scratch;    // sampled batches of the per-path source
  bool share = true;     // whether they share their first steps

  Walker(const WalkSpec& w, Eval& e)
      : ws(w), ev(e), B(w.B), H(w.H), d(INTEGER(w.path)) {}

  // The HPR of a step on `row` for the fixed source.
  double fixed_S(int row) const { return ws.table[row]; }

  // The table depth for n paths: as many low steps as fit the scratch
  // bound, with at least Eval::paths_per_entry paths for each entry.
  void choose_low_steps(long long n) {
    k = 0;
    Bk = 1;
    const int most = Eval::max_low_steps(ws.fixed);
    const double per_entry = Eval::paths_per_entry(B, ws.fixed, (double)n);
    while (k < H && k < most) {
      const double entries = (double)Bk * B;
      const double bytes =
          entries * 8.0 *
          (ev.entry_size(k + 1) + Eval::aux_size(k + 1) + (ws.fixed ? 0 : 2));
      if (entries * per_entry > (double)n ||
          bytes > (ws.fixed ? KOLV_FIXED_TABLE_BYTES : KOLV_TABLE_BYTES))
        break;
      k++;
      Bk *= B;
    }
    const int want = Eval::low_steps(k, B, ws.fixed, (double)n, H);
    while (k > want) {
      k--;
      Bk /= B;
    }
  }

  // The levels of multipliers past the table, for n paths: a level of B^m
  // entries costs B^m pows and saves one for each path, so it is taken
  // while it has at most half as many entries as there are paths, within
  // KOLV_LEVEL_BYTES (the levels, and the equities of the level before the
  // last, from which that one is formed).
  long long level_doubles = 0, level_equity = 0;
  void choose_levels(long long n) {
    k2 = k;
    level_doubles = 0;
    level_equity = 0;
    if (ws.fixed) return;
    double entries = (double)Bk, total = 0;
    while (k2 + 1 < H && k2 - k < KOLV_MAX_LEVELS) {
      const double next = entries * B;
      const double bytes = 8.0 * (total + next + entries);
      if (2 * next > (double)n || bytes > KOLV_LEVEL_BYTES) break;
      total += next;
      entries = next;
      k2++;
    }
    level_doubles = (long long)total;
    // The equities of levels k..k2-1, formed in place (level k2's are not
    // kept).
    level_equity = k2 > k ? (long long)(entries / B) : 0;
  }
  // Builds the levels of multipliers k+1..k2 into `levels`, from the low
  // table's equities and multipliers, one level at a time: the children of
  // entry j at level m are j + r * B^m, as in build_low. `equity` is
  // scratch for level_equity doubles. The paths of a low entry that the
  // evaluator has settled take no later step HPR (run_steps gives them
  // zeros), so their entries start from equity 0 and take no pow: the
  // multipliers tabled for them are never read.
  void build_levels(double* levels, double* equity) {
    lev[0] = low_mult;
    if (k2 == k) return;
    for (long long j = 0; j < Bk; j++)
      equity[j] = Eval::can_settle && low_settled[j] ? 0.0 : low_equity[j];
    long long width = Bk;
    double* at = levels;
    for (int m = k; m < k2; m++) {
      const double* mu = lev[m - k];
      double* next = at;
      const bool last = m + 1 == k2;
      for (long long j = width - 1; j >= 0; j--) {
        const double eq = equity[j], mult = mu[j];
        for (int r = B - 1; r >= 0; r--) {
          const long long c = j + r * width;
          double e2 = eq;
          if (eq > 0) src.step(r, mult, e2);
          next[c] = src.multiplier(e2);
          if (!last) equity[c] = e2;
        }
      }
      lev[m + 1 - k] = next;
      at += width * B;
      width *= B;
    }
  }

  // Steps k..H-1 of the run of `count` paths from low index j on the rows
  // d[k..H-1], path i's step HPRs to out + i * (H - k); paths whose `skip`
  // entry is set get zeros (the evaluator no longer reads them), and the
  // others are gathered, so that the lanes hold live paths only. Step by
  // step across the paths: the multipliers of steps up to k2 come from
  // the levels (those of the run's paths lie side by side), those past it
  // are formed for all the paths before their sums (their pows overlap).
  void run_steps(long long j, int count, const unsigned char* skip,
                 double* out) {
    const int nh = H - k;
    if (nh == 0) return;
    double* eq = run_equity;
    int live = count;
    if (skip) {
      live = 0;
      for (int i = 0; i < count; i++) {
        if (skip[i]) {
          double* o = out + (std::ptrdiff_t)i * nh;
          for (int m = 0; m < nh; m++) o[m] = 0;
        } else {
          run_pos[live++] = i;
        }
      }
      if (live == count) {
        skip = nullptr;
      } else {
        for (int q = 0; q < live; q++) {
          eq[q] = low_equity[j + run_pos[q]];
          run_at[q] = run_pos[q] * nh;
        }
      }
    }
    if (!skip)
      for (int i = 0; i < count; i++) eq[i] = low_equity[j + i];
    StepRun sr;
    sr.nc = src.nc;
    sr.count = live;
    sr.equity = eq;
    sr.stride = nh;
    sr.at = skip ? run_at : nullptr;
    long long off = j, pw = Bk;
    for (int m = k; m < H; m++) {
      if (m <= k2) {
        const double* mu = lev[m - k] + off;
        if (skip) {
          for (int q = 0; q < live; q++) run_mult[q] = mu[run_pos[q]];
          mu = run_mult;
        }
        sr.mult = mu;
        if (m < k2) {
          off += d[m] * pw;
          pw *= B;
        }
      } else {
        for (int q = 0; q < live; q++) run_mult[q] = src.multiplier(eq[q]);
        sr.mult = run_mult;
      }
      sr.c = src.coef + (std::ptrdiff_t)d[m] * src.nc;
      sr.out = out + (m - k);
      kolv_step_run(sr, wide_steps);
    }
  }

  // The low table's pieces, planned in the scratch of the loop that reads
  // it, so that a call takes one allocation however few paths it visits.
  struct LowPlan {
    size_t low, tmp, aux, equity, mult;
  };
  LowPlan plan_low(Scratch& sc) {
    ev.set_low_steps(k);
    E = ev.entry_size(k);
    const size_t n = (size_t)Bk;
    LowPlan lp;
    lp.low = sc.plan<double>(n * E);
    lp.tmp = sc.plan<double>(E);
    lp.aux = sc.plan<double>(n * Eval::aux_size(k));
    lp.equity = sc.plan<double>(ws.fixed ? 0 : n);
    lp.mult = sc.plan<double>(ws.fixed ? 0 : n);
    return lp;
  }
  // Low table: the evaluator's state and the recurrence after steps
  // 0..k-1 for every low index, built one step at a time in place (the
  // children of entry j at level m are j + r * B^m; r = 0 is j itself and
  // is written last).
  void build_low(Scratch& sc, const LowPlan& lp) {
    low = sc.at<double>(lp.low);
    tmp = sc.at<double>(lp.tmp);
    ev.low_init(low);
    if (!ws.fixed) {
      low_equity = sc.at<double>(lp.equity);
      low_mult = sc.at<double>(lp.mult);
      low_equity[0] = 1.0;
    }
    long long width = 1;
    for (int m = 0; m < k; m++) {
      for (long long j = width - 1; j >= 0; j--) {
        std::memcpy(tmp, low + j * E, sizeof(double) * E);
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
    ev.low_built(low, Bk, sc.at<double>(lp.aux), sc);
  }

  // Recomputes top[m] for m from `from` down to 1.
  void refresh_top(int from) {
    for (int m = from; m >= 1; m--) top[m] = top[m + 1] * ws.prob[d[m]];
  }
  // Adds one to digit m, with carries into the digits above, and
  // recomputes top for the digits that changed and those below them.
  void carry_into(int m) {
    while (m < H && ++d[m] == B) d[m++] = 0;
    refresh_top(m < H ? m : H - 1);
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
      // Only the digits: add count with carries (in unsigned ints: a digit
      // and the carry are both ints), dividing only where a digit turns
      // more than once.
      unsigned carry = (unsigned)count;
      const unsigned b = (unsigned)B;
      for (int m = 0; m < H && carry > 0; m++) {
        const unsigned t = (unsigned)d[m] + carry;
        if (t < b) {
          d[m] = (int)t;
          carry = 0;
        } else if (t < 2 * b) {
          d[m] = (int)(t - b);
          carry = 1;
        } else {
          d[m] = (int)(t % b);
          carry = t / b;
        }
      }
      return;
    }
    // A run of Bk paths starts at entry 0: the low digits are all 0.
    if (count == Bk && k >= 2) {
      whole_table_prob();
      return;
    }
    by_turns(count, [&](double t1, int d0, int len, int i) {
      fill_prob(t1, d0, len, P + i);
    });
  }

  // A run over the whole table: P from top[k] one level at a time, level
  // m - 1 from level m as top[m - 1] = top[m] * prob[d[m - 1]] (the same
  // products as the odometer's, level 0 being P), in place from the back;
  // then the carry into step k.
  void whole_table_prob() {
    P[0] = top[k];
    long long width = 1;
    for (int m = k - 1; m >= 0; m--) {
      for (long long i = width - 1; i >= 0; i--) {
        const double v = P[i];
        double* o = P + i * B;
        for (int r = B - 1; r >= 0; r--) o[r] = v * ws.prob[r];
      }
      width *= B;
    }
    carry_into(k);
  }

  // Moves the digits on by `count` paths, as advance does, and puts the
  // shared product of every turn of the lowest digit that they touch in
  // turn[], from that of the first path (H >= 1).
  void advance_turns(int count) {
    int t = 0;
    by_turns(count, [&](double t1, int, int, int) { turn[t++] = t1; });
  }

  // Moves the digits on by `count` paths, like an odometer (H >= 1), and
  // calls each(t1, d0, len, i) for every stretch of them in one turn of
  // the lowest digit: paths i..i+len-1, whose lowest digits run from d0,
  // under the shared product t1 of the higher steps.
  template <class Each>
  inline __attribute__((always_inline)) void by_turns(int count, Each each) {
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
          each(t1, 0, B, i);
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
        carry_into(2);
        continue;
      }
      const int len = std::min(B - d0, count - i);
      each(top[1], d0, len, i);
      i += len;
      if (d0 + len < B) {
        d[0] = d0 + len;
        break;
      }
      d[0] = 0;
      carry_into(1);
    }
  }

  // out[q] = t1 * prob[d0 + q] for q < len: the probabilities of paths
  // whose lowest digit runs from d0 under the shared product t1.
  void fill_prob(double t1, int d0, int len, double* out) const {
    walk_fill_prob(t1, ws.prob + d0, len, out);
  }

  // Enumerates `n` consecutive paths from the current digits, counter c
  // on, in runs. A run that holds an interrupt check makes it before its
  // first path: its paths change nothing outside the walk, so the user
  // sees the same checks, one every 10,000 paths, and no run is cut.
  void enumerate(long long c, long long n, int run_cap) {
    const int nh = H - k;
    while (n > 0) {
      long long j = 0, pw = 1;
      for (int m = 0; m < k; m++, pw *= B) j += d[m] * pw;
      const int count = (int)std::min<long long>(std::min<long long>(Bk - j, n), run_cap);
      if (walk_check_within(c, count)) R_CheckUserInterrupt();
      c += count;
      if (Eval::uses_step_prob)
        for (int m = k; m < H; m++) ph[m - k] = ws.prob[d[m]];
      if (ws.fixed) {
        for (int m = k; m < H; m++) S[m - k] = fixed_S(d[m]);
      } else {
        // Paths whose outcome their first k steps settle need no more
        // step HPRs.
        run_steps(j, count, Eval::can_settle ? low_settled + j : nullptr, S);
      }
      WalkRun run;
      run.turn = turns ? turn : nullptr;
      run.d0 = H >= 1 ? d[0] : 0;
      run.B = B;
      run.prob = ws.prob;
      run.scratch = turns ? P : nullptr;
      if (turns)
        advance_turns(count);
      else
        advance(count);
      run.kind = ws.fixed ? RunKind::Shared : RunKind::PerPath;
      run.count = count;
      run.k = k;
      run.H = H;
      run.j0 = j;
      run.low = low + j * E;
      run.entry = E;
      run.P = run.turn ? nullptr : P;
      run.S = S;
      run.ph = ph;
      ev.run(run);
      n -= count;
    }
  }

  // The enumerated loop: the low table, the run buffers, then the paths in
  // runs (of at most 10,000 paths: each holds at most one interrupt check).
  void walk_enumerated(const WalkRange& range) {
    choose_low_steps(range.count);
    choose_levels(range.count);
    Scratch sc;
    const LowPlan lp = plan_low(sc);
    const size_t at_levels = sc.plan<double>(level_doubles);
    const size_t at_level_equity = sc.plan<double>(level_equity);
    const int nh = H - k;
    // Runs hold no more paths than the call visits, nor than the table
    // has entries: a run is a pass over the table or part of one (how the
    // paths are cut into runs changes no sum: each takes its paths in path
    // order).
    int run_cap = (int)std::min<long long>(
        std::min<long long>(KOLV_RUN_PATHS, range.count), Bk);
    if (!ws.fixed && nh > 0)
      run_cap = (int)std::max(1.0, std::min<double>(run_cap,
                                                    KOLV_RUN_DOUBLES / nh));
    const size_t at_P = sc.plan<double>(run_cap);
    turns = Eval::turn_rows > 0 && B >= Eval::turn_rows && H >= 1;
    const size_t at_turn = sc.plan<double>(turns ? run_cap + 1 : 0);
    const size_t at_settled =
        sc.plan<unsigned char>(Eval::can_settle && !ws.fixed ? Bk : 0);
    const size_t at_equity = sc.plan<double>(run_cap);
    const size_t at_mult = sc.plan<double>(ws.fixed ? 0 : run_cap);
    const size_t at_pos = sc.plan<int>(ws.fixed ? 0 : run_cap);
    const size_t at_at = sc.plan<int>(ws.fixed ? 0 : run_cap);
    const size_t at_S =
        sc.plan<double>(ws.fixed ? (size_t)nh + 1 : (size_t)run_cap * nh + 1);
    const size_t at_ph = sc.plan<double>((size_t)nh + 1);
    const size_t at_top = sc.plan<double>((size_t)H + 2);
    sc.take();
    build_low(sc, lp);
    run_mult = sc.at<double>(at_mult);
    run_pos = sc.at<int>(at_pos);
    run_at = sc.at<int>(at_at);
    low_settled = sc.at<unsigned char>(at_settled);
    if (Eval::can_settle && !ws.fixed)
      for (long long q = 0; q < Bk; q++) low_settled[q] = ev.settled(low + q * E);
    // The one place where the kernel of the per-path steps is chosen (runs
    // of a few paths keep the portable one).
    if (!ws.fixed && run_cap >= 8) wide_steps = kolv_avx2_enabled();
    if (!ws.fixed)
      build_levels(sc.at<double>(at_levels), sc.at<double>(at_level_equity));
    P = sc.at<double>(at_P);
    turn = sc.at<double>(at_turn);
    run_equity = sc.at<double>(at_equity);
    S = sc.at<double>(at_S);
    ph = sc.at<double>(at_ph);
    top = sc.at<double>(at_top);
    decode_integer(range.first, B, H, d);
    top[H] = 1.0;
    refresh_top(H - 1);
    enumerate(range.first, range.count, run_cap);
  }

  // A batch of `count` sampled paths: one draw each, in order, then
  // decoding, probability and step HPRs into the batch buffers, each for the
  // whole batch in turn (the paths are independent, so their long chains of
  // divisions and products overlap). Every path starts from the one
  // low-table entry, the state before step 0. P holds the draws until the
  // path probabilities replace them.
  void sampled_batch(int count, double scale, const SampleDecoding& sd) {
    for (int i = 0; i < count; i++) P[i] = unif_rand() * scale;
    decode_sampled_batch(P, count, sd, digits);
    if (Eval::uses_path_prob)
      for (int i = 0; i < count; i++)
        P[i] = path_prob(ws.prob, digits + (std::ptrdiff_t)i * H, H);
    for (int i = 0; i < count; i++) {
      const int* di = digits + (std::ptrdiff_t)i * H;
      double* Si = S + (std::ptrdiff_t)i * H;
      double* phi = ph + (std::ptrdiff_t)i * H;
      if (Eval::uses_step_prob)
        for (int m = 0; m < H; m++) phi[m] = ws.prob[di[m]];
      if (ws.fixed)
        for (int m = 0; m < H; m++) Si[m] = fixed_S(di[m]);
    }
    // Sharing is kept while it saves at least 3 pows a path (it costs a
    // sort of the batch and copies); batches of fewer than 32 paths do not
    // share.
    if (!ws.fixed && share && count >= 32) {
      if (src.paths(digits, H, count, true, path_scratch, S) < 3) share = false;
    } else if (!ws.fixed) {
      src.paths(digits, H, count, false, path_scratch, S);
    }
    WalkRun run;
    run.kind = RunKind::Sampled;
    run.count = count;
    run.k = 0;
    run.H = H;
    run.j0 = 0;
    run.low = low;
    run.entry = E;
    run.P = P;
    run.S = S;
    run.ph = ph;
    run.turn = nullptr;
    run.d0 = 0;
    run.B = B;
    run.prob = ws.prob;
    run.scratch = nullptr;
    ev.run(run);
  }

  // The sampled loop: batches of paths between the interrupt checks, from
  // a low table of the one entry before step 0.
  void walk_sampled(const WalkRange& range) {
    Scratch sc;
    const LowPlan lp = plan_low(sc);
    // Batches of at most 256 paths, no more than the call visits, and with
    // their per-step buffers (20 bytes a step and path) near the core; with
    // the per-path source larger ones, as the more paths a batch holds, the
    // more of their first steps they share.
    const int cap = (int)std::max(
        1.0, std::min<double>(
                 std::min<long long>(ws.fixed ? 256 : KOLV_SAMPLED_PP_PATHS, range.count),
                 (ws.fixed ? KOLV_SAMPLED_STEPS : KOLV_SAMPLED_PP_STEPS) /
                     std::max(H, 1)));
    const size_t at_P = sc.plan<double>(cap);
    const size_t at_S = sc.plan<double>((size_t)cap * H + 1);
    const size_t at_ph = sc.plan<double>((size_t)cap * H + 1);
    const size_t at_digits = sc.plan<int>((size_t)cap * H + 1);
    const size_t at_pow = sc.plan<double>((size_t)H + 1);
    const double scale = ws.sample - 1;
    const size_t at_pow2 = sc.plan<uint32_t>(pow2_exponents(scale));
    const size_t at_paths = sc.plan<char>(ws.fixed ? 0 : PathHpr::paths_scratch(cap));
    sc.take();
    build_low(sc, lp);
    path_scratch = sc.at<char>(at_paths);
    P = sc.at<double>(at_P);
    S = sc.at<double>(at_S);
    ph = sc.at<double>(at_ph);
    digits = sc.at<int>(at_digits);
    double* powB = sc.at<double>(at_pow);
    for (int m = 0; m < H; m++) powB[m] = std::pow((double)B, (double)m);
    const SampleDecoding sd =
        sample_decoding(B, H, powB, scale, sc.at<uint32_t>(at_pow2));
    long long c = range.first, left = range.count;
    while (left > 0) {
      if (walk_interrupt_due(c)) R_CheckUserInterrupt();
      const int count =
          (int)std::min<long long>(std::min(left, walk_until_check(c)), cap);
      sampled_batch(count, scale, sd);
      c += count;
      left -= count;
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

  // Paths of more than KOLV_LONG_STEPS steps, and the paths of a call of at
  // most KOLV_FEW_PATHS, one at a time: the digits go straight into the path
  // vector, and the evaluator forms the path from them step by step
  // (Eval::path), in the same operations as its runs. Nothing here grows
  // with the horizon.
  void walk_long(const WalkRange& range) {
    SampleDecoding sd{};
    int M = 0;
    double scale = 0;
    // Lives as long as the walk: sd points into it. It is taken (and the
    // stack checked for it) whether or not it holds anything.
    Scratch sc;
    size_t at_pow = 0, at_pow2 = 0;
    if (range.sampling) {
      M = std::min(H, KOLV_LONG_POWERS);
      scale = ws.sample - 1;
      at_pow = sc.plan<double>(M);
      at_pow2 = sc.plan<uint32_t>(pow2_exponents(scale));
    }
    sc.take();
    if (range.sampling) {
      double* powB = sc.at<double>(at_pow);
      for (int m = 0; m < M; m++) powB[m] = std::pow((double)B, (double)m);
      sd = sample_decoding(B, M, powB, scale, sc.at<uint32_t>(at_pow2));
    }
    const long long end = range.first + range.count;
    for (long long c = range.first; c < end; c++) {
      if (walk_interrupt_due(c)) R_CheckUserInterrupt();
      if (range.sampling) {
        decode_sampled(unif_rand() * scale, sd, d);
        for (int m = M; m < H; m++) d[m] = B == 1 ? d[0] : 0;
      } else {
        decode_integer(c, B, H, d);
      }
      StepSource s{*this, 1.0};
      ev.path(d, H, ws.prob, s);
    }
  }
};

// Walks the paths of the call, calling the evaluator for every run. The
// protections the walk adds (the per-path source's conversions) are
// counted in *nprot, for the entry point's one UNPROTECT.
template <class Eval>
void walk_paths(const WalkSpec& ws, Eval& ev, int* nprot) {
  const WalkRange range = walk_range(ws);
  Walker<Eval> w(ws, ev);
  if (range.sampling) GetRNGstate();
  if (range.count > 0) {
    walk_first_path(ws, &w.src, nprot);
    if (ws.H > KOLV_LONG_STEPS || range.count <= KOLV_FEW_PATHS)
      w.walk_long(range);
    else if (range.sampling)
      w.walk_sampled(range);
    else
      w.walk_enumerated(range);
  }
  if (range.sampling) PutRNGstate();
}

#endif
