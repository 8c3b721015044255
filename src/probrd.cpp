// probRD: per step, over a range of paths, the probability mass of those
// that have fallen to the loss level (from the start or from the running
// peak), beside the mass of all of them.
//
// The evaluator finds the step at which each path first falls to the floor
// and adds the probabilities of its first m+1 steps to sum, and to fail
// from its failing step on, each sum in path order. Why its kernels give
// the bits of that plain walk:
//  - Adding +0.0 to a sum leaves it as it is (the sums start at +0 and
//    never become -0), so a path may add +0.0 to the entries of fail
//    before its failing step instead of skipping them.
//  - The low table (walk.h) holds, per low index, the prefix probabilities
//    and fail contributions of the first k steps and the search state
//    after them, formed by the same operations as path by path.
//  - The pair kernels hold two paths in the two lanes and add the first
//    path's lane to each sum, then the second's: the order of the plain
//    walk.
//  - The failure bounds (fail_bound) replace the search over a run's
//    shared later steps by one comparison that is exactly equivalent.
//  - Blocks (sums.h): a run's addends to one sum, taken at once, give the
//    bits of adding them one at a time when they pass the tests there;
//    otherwise the same addends are taken in the chunks that pass, and one
//    at a time where a chunk does not. The sums of the low steps take
//    their blocks from chunks of the table (the same addends in the same
//    order whenever the walk comes back to it), the later steps below the
//    top from a cache of whole runs (the addends of step k+j depend only
//    on the rows of steps 0..k+j), the top steps from a block kernel over
//    the run. This needs every entry of prob >= 0.
//    A block's q sum to the same in any order, and +0.0 adds nothing to
//    one, so fail's block of a whole run may be taken over just the
//    entries that have failed: the first ones in the order of v.
#include "walk.h"
#include "avx2.h"
#include "probrd.h"
#include "sums.h"

#include <algorithm>

namespace {

// The portable rendering of the bounds kernel (probrd_bounds_avx2 is the
// AVX2 one): every path adds, for K > 0, the first 2K doubles of its entry
// (sum of steps 0..K-1, then fail of the same, +0.0 before its failing
// step) to K pairs of sums, and at each later step j the pair
// (probability, probability if failed by then) to (sum, fail) of that
// step, one path after the other. A path has failed by step k+j exactly
// when its v is at or below bound j; lane 0 of the comparison always
// holds, as v is never NaN.
template <int K, int NH>
void bounds_portable(const BoundsRun& b) {
  constexpr int EK = 2 * K + 2;
  kolv_v2d acc[K > 0 ? K : 1], hi[NH], P2[NH], TX[NH];
  const auto lane = [&](int c) -> double& {
    return c < K ? b.low_sum[c] : b.low_fail[c - K];
  };
  for (int t = 0; t < K; t++) acc[t] = kolv_v2d{lane(2 * t), lane(2 * t + 1)};
  for (int j = 0; j < NH; j++) {
    hi[j] = kolv_v2d{b.sum[j], b.fail[j]};
    P2[j] = kolv_v2d{b.ph[j], b.ph[j]};
    TX[j] = kolv_v2d{INFINITY, b.bound[j]};
  }
  for (long long i = 0; i < b.count; i++) {
    if (K > 0) {
      const kolv_v2d* x =
          (const kolv_v2d*)__builtin_assume_aligned(b.rows + i * EK, 16);
#pragma GCC unroll 12
      for (int t = 0; t < K; t++) acc[t] += x[t];
    }
    kolv_v2d pr = {b.a[i], b.a[i]};
    const kolv_v2d v = {b.v[i], b.v[i]};
#pragma GCC unroll 16
    for (int j = 0; j < NH; j++) {
      pr = pr * P2[j];
      hi[j] += kolv_and(kolv_le(v, TX[j]), pr);
    }
  }
  for (int t = 0; t < K; t++) {
    lane(2 * t) = acc[t][0];
    lane(2 * t + 1) = acc[t][1];
  }
  for (int j = 0; j < NH; j++) {
    b.sum[j] = hi[j][0];
    b.fail[j] = hi[j][1];
  }
}

// The portable rendering of the block kernel (probrd_blocks_avx2 is the
// AVX2 one): for the top NB of the NH later steps, the q and |r| (sums.h)
// of what each path adds to sum and to fail of the step, two paths at a
// time, one in each lane; an odd last path is paired with +0.0.
template <int NH, int NB, bool FAIL>
void blocks_portable(const BoundsRun& b, BoundsBlocks* out) {
  kolv_v2d P2[NH], B2[NB], Es[NB], Ef[NB], Qs[NB], ms[NB], Qf[NB], mf[NB];
  const kolv_v2d zero = {0.0, 0.0};
  for (int j = 0; j < NH; j++) P2[j] = kolv_v2d{b.ph[j], b.ph[j]};
  for (int t = 0; t < NB; t++) {
    const double bd = b.bound[NH - NB + t];
    B2[t] = kolv_v2d{bd, bd};
    Es[t] = kolv_v2d{out->Es[t], out->Es[t]};
    Ef[t] = kolv_v2d{out->Ef[t], out->Ef[t]};
    Qs[t] = ms[t] = Qf[t] = mf[t] = zero;
  }
  const auto round = [](kolv_v2d x, kolv_v2d E, kolv_v2d& Q, kolv_v2d& m) {
    const kolv_v2d q = (x + E) - E;
    Q += q;
    m = kolv_max(m, kolv_abs(x - q));
  };
  const auto pair = [&](kolv_v2d pr, kolv_v2d v) {
#pragma GCC unroll 16
    for (int j = 0; j < NH; j++) {
      pr = pr * P2[j];
      if (j >= NH - NB) {
        const int t = j - (NH - NB);
        round(pr, Es[t], Qs[t], ms[t]);
        if (FAIL) round(kolv_and(kolv_le(v, B2[t]), pr), Ef[t], Qf[t], mf[t]);
      }
    }
  };
  long long i = 0;
  for (; i + 2 <= b.count; i += 2) {
    kolv_v2d pr, v;
    __builtin_memcpy(&pr, b.a + i, sizeof pr);
    __builtin_memcpy(&v, b.v + i, sizeof v);
    pair(pr, v);
  }
  if (i < b.count) pair(kolv_v2d{b.a[i], 0.0}, kolv_v2d{b.v[i], 0.0});
  for (int t = 0; t < NB; t++) {
    out->Qs[t] = Qs[t][0] + Qs[t][1];
    out->ms[t] = std::max(ms[t][0], ms[t][1]);
    if (!FAIL) continue;
    out->Qf[t] = Qf[t][0] + Qf[t][1];
    out->mf[t] = std::max(mf[t][0], mf[t][1]);
  }
}

struct DrawdownEval : WalkEvalDefaults {
  static constexpr bool uses_step_prob = true;
  // A path that has failed in its first k steps needs no later step HPRs.
  static constexpr bool can_settle = true;
  // Most low steps: KOLV_BOUND_LOW with the fixed table, whose runs take
  // the bounds kernels (the sums of the low steps held in registers), and
  // 12 with the per-path source, where every low step saves each path a pow
  // (its runs take the pair kernels up to 8 low steps and 4 later steps;
  // beyond, one pass for the low sums and the later steps in pairs).
  static int max_low_steps(bool fixed) { return fixed ? KOLV_BOUND_LOW : 12; }
  // Whether the low sums of a table of k steps that the walk comes back to
  // `runs` times take blocks of the table's chunks.
  static bool caches_low(int k, double runs) {
    return runs >= 4.0 * k * std::log2(std::max(runs, 2.0));
  }
  // With the fixed table, a table whose low sums the walk would not come
  // back to often enough to cache takes one low step fewer when they are
  // cached then: the bounds kernels no longer add a path's low sums, and
  // the runs of B times as many passes cost less. Otherwise, runs that
  // take the bounds kernels one path at a time (their low sums not cached)
  // and leave fewer than 8 later steps take up to two low steps fewer to
  // have 8, the AVX2 kernel's two full groups of four, when the low sums
  // are still not cached then.
  static int low_steps(int k, int B, bool fixed, double n, int H) {
    const auto runs = [&](int kk) { return n / std::pow((double)B, kk); };
    if (fixed && k >= 2 && !caches_low(k, runs(k)) &&
        caches_low(k - 1, runs(k - 1)))
      return k - 1;
    const int want = H - 8;
    if (!fixed || H - k >= 8 || want < k - 2 || want < 1) return k;
    if (caches_low(k, runs(k)) || caches_low(want, runs(want))) return k;
    return want;
  }
  // With the fixed table, at least B^3 paths an entry (and 16) when that
  // leaves two low steps or more, B^2 otherwise: the runs' sums take
  // blocks when the walk comes back to the table often, and a table of
  // fewer entries stays nearer the core, but runs of B paths cost more
  // than their blocks save.
  static double paths_per_entry(int B, bool fixed, double n) {
    const double b = B;
    if (!fixed) return b;
    return std::max(n >= b * b * b * b * b ? b * b * b : b * b, 16.0);
  }
  double floor;     // 1 - lossLevel
  bool fromStart;
  int H;
  int B;            // outcome rows
  const double* prob;
  double* fail;     // H entries
  double* sum;      // H entries
  // Whether the bounds runs take the AVX2 kernels, and the low sums the
  // AVX2 build of their chunks' blocks: -1 until first asked (calls with no
  // bounds run never look). The one place where they are chosen.
  int wide = -1;
  bool wide_kernels() {
    if (wide < 0) wide = kolv_avx2_enabled();
    return wide;
  }
  int k = 0;        // low steps of the low table

  // Low-table entry for k low steps: the prefix probabilities of steps
  // 0..k-1, then what they add to fail (the same, or +0.0 for the steps
  // before the failing one), then v (the running, possibly capped, equity;
  // -Inf once the path has failed, as v is then no longer read) and the
  // failing step (H while the path has not failed). An even count, so
  // entries stay 16-byte aligned.
  int entry_size(int kk) const { return 2 * kk + 2; }
  void set_low_steps(int kk) { k = kk; }
  // What low_built gathers from the finished table, in scratch of
  // aux_size(k) doubles per entry that the walk provides, for the runs with
  // failure bounds: each entry's probability of its k steps and its v, in
  // arrays of their own, and for each of the 2k sums of the low steps the
  // prefix sums (sums.h) over the chunks of what the entries add to it, on
  // that sum's current grid (pre_E: the grid's E, -1 while none is built).
  static int aux_size(int kk) { return 2 * kk + 2; }
  const double* low_table = nullptr;
  long long low_n = 0;
  const double* low_a = nullptr;
  const double* low_v = nullptr;
  uint64_t* low_pre = nullptr;
  long long low_nch = 0;         // chunks of the table
  double* chunk_Q = nullptr;     // scratch for a build: Q, then m
  double pre_E[2 * KOLV_BOUND_LOW];
  // For each low sum, the Q of the whole table on grid pre_E and the
  // limit (sums.h) of the sums that take it as one block.
  double pre_Q[2 * KOLV_BOUND_LOW], pre_limit[2 * KOLV_BOUND_LOW];
  // Most times in one run that a low sum's blocks stop short (at a
  // crossing, a tie, or a piece of a chunk) before the rest of the run is
  // left to be added one entry at a time.
  static constexpr int KOLV_LOW_SPLITS = 4;
  // Whether the low sums take blocks at all: a table that the walk comes
  // back to too few times does not repay building them. `paths` is
  // about the number of paths of the call.
  bool cache_low = false;
  double paths = 0;

  // The later steps of the bounds runs, with the low sums taken as blocks.
  // Step k+j (j < H-k-1) adds, over a run, addends that depend only on the
  // rows of steps 0..k+j, so the same block of addends comes back every
  // B^(j+1) runs: the lowest later_cached later steps take a whole run's
  // block of each of their two sums from a cache of slots, one per row
  // combination of steps k..k+j (the low digits of the run's number
  // high = path number / B^k), each with the grid's E it was made on, its
  // Q and whether it passed, then the failure bound of step k+j for that
  // row combination and the quotients behind its guess (fail_bound; NaN
  // until first needed). The top later steps (at most
  // KOLV_BLOCK_TOP) take their blocks per run. A run over part of the table
  // (where the range starts or ends inside a pass, or in a table of more
  // entries than a run holds) adds its cached sums one path at a time.
  // later_blocks is false when the later steps take one addition per path
  // instead.
  bool later_blocks = false;
  int later_cached = 0;
  static constexpr int SLOT = 9;            // doubles a slot
  static constexpr int SLOT_BOUND = 6;      // where its failure bound is
  static constexpr int SLOT_GUESS = 7;      // and its bound's guess chain
  double* slots = nullptr;
  long long slot_at[KOLV_BOUND_STEPS];      // first slot of step k+j
  long long first_path = 0;                 // the call's first path number
  long long next_path = 0;                  // of the next run
  // With later_blocks, the by_v_n entries with the smallest v: each one's
  // probability of its k steps and its v again, in the order of v (nullptr
  // when v is not ordered).
  double* by_v_a = nullptr;
  double* by_v_v = nullptr;
  long long by_v_n = 0;
  // Whether every v of the table is -Inf or a finite number >= 0, which
  // the failure bounds need.
  bool low_v_ordered = false;
  // Whether every entry of prob is >= 0 (no NaN), which the blocks need:
  // every addend of the sums is then >= 0, -0.0, +Inf or NaN.
  bool probs_ok = false;
  void low_built(const double* low, long long n, double* aux, Scratch& sc) {
    const int E = entry_size(k);
    double* a = aux;
    double* v = aux + n;
    low_table = low;
    low_n = n;
    low_a = a;
    low_v = v;
    low_pre = (uint64_t*)(aux + 2 * n);
    low_nch = sum_run_chunks(n);
    low_v_ordered = true;
    for (long long j = 0; j < n; j++) {
      const double* e = low + j * E;
      a[j] = k > 0 ? e[k - 1] : 1.0;
      v[j] = e[2 * k];
      if (!(v[j] == -INFINITY ||
            (v[j] >= 0 && v[j] < INFINITY && !std::signbit(v[j]))))
        low_v_ordered = false;
    }
    for (int c = 0; c < 2 * KOLV_BOUND_LOW; c++) {
      pre_E[c] = -1;
      pre_limit[c] = -INFINITY;
    }
    const double runs = paths / (double)n;
    cache_low = caches_low(k, runs);
    if (cache_low) chunk_Q = sc.more<double>((size_t)low_nch * 2);
    // The cached later steps: those with at most 4096 row combinations,
    // each met at least 8 times on average.
    const int nh = H - k;
    later_cached = 0;
    double combos = 1;
    long long total = 0;
    for (int j = 0; j + 1 < nh && j < KOLV_BOUND_STEPS; j++) {
      combos *= B;
      if (combos > 4096 || runs / combos < 8) break;
      slot_at[j] = total;
      total += (long long)combos;
      later_cached = j + 1;
    }
    later_blocks = cache_low && k >= 1 && nh >= 1 && nh <= KOLV_BOUND_STEPS &&
                   nh - later_cached <= KOLV_BLOCK_TOP;
    if (!later_blocks) later_cached = 0;
    by_v_a = by_v_v = nullptr;
    if (later_blocks && low_v_ordered) {
      // The by_v_n entries of the table with the smallest v, in the order
      // of v (those of equal v in any order: a block does not depend on
      // it), for fail_blocks_by_v, which takes at most n / 4 of them.
      const auto by_v = [v](int x, int y) { return v[x] < v[y]; };
      by_v_n = std::min<long long>(n, n / 4 + 1);
      int* order = sc.more<int>((size_t)n);
      for (long long j = 0; j < n; j++) order[j] = (int)j;
      std::nth_element(order, order + by_v_n - 1, order + n, by_v);
      std::sort(order, order + by_v_n, by_v);
      by_v_a = sc.more<double>((size_t)by_v_n * 2);
      by_v_v = by_v_a + by_v_n;
      for (long long q = 0; q < by_v_n; q++) {
        by_v_a[q] = a[order[q]];
        by_v_v[q] = v[order[q]];
      }
    }
    if (later_cached > 0) {
      // From the walk's scratch, once per call.
      slots = sc.more<double>((size_t)total * SLOT);
      for (long long q = 0; q < total; q++) {
        double* e = slots + q * SLOT;
        e[0] = e[3] = -1.0;
        e[1] = e[4] = -INFINITY;
        e[2] = e[5] = 0.0;
        e[SLOT_BOUND] = e[SLOT_GUESS] = e[SLOT_GUESS + 1] = NAN;
      }
    }
  }

  bool settled(const double* e) const { return e[2 * k + 1] < H; }
  void low_init(double* e) const {
    for (int q = 0; q < 2 * k; q++) e[q] = 0.0;
    e[2 * k] = 1.0;
    e[2 * k + 1] = H;
  }
  // The failure search carried one step: v starts at 1 and is capped
  // before every multiplication, which leaves S[0] itself at step 0. Once a
  // path has failed its step stays; v may go on, unread.
  template <bool FROM_START>
  static int search_step(double& v, int failed, double floor, int H, int m,
                         double S) {
    if (!FROM_START && v > 1) v = 1;
    v = v * S;
    return (failed == H && floor >= v) ? m : failed;
  }
  void low_step(double* child, const double* parent, int m, int row,
                double S) const {
    std::memcpy(child, parent, sizeof(double) * (2 * k + 2));
    child[m] = m == 0 ? prob[row] : parent[m - 1] * prob[row];
    double v = parent[2 * k];
    const int failed = (int)parent[2 * k + 1];
    const int now = fromStart ? search_step<true>(v, failed, floor, H, m, S)
                              : search_step<false>(v, failed, floor, H, m, S);
    child[k + m] = now <= m ? child[m] : 0.0;
    child[2 * k] = now < H ? -INFINITY : v;
    child[2 * k + 1] = now;
  }

  // search_step for two paths in the lanes of v, with fm their lane mask
  // of having failed; returns the probabilities pr of the step where the
  // path has failed by then, +0.0 elsewhere.
  template <bool FROM_START>
  static inline __attribute__((always_inline)) kolv_v2d pair_search_step(
      kolv_v2d& v, kolv_v2d& fm, kolv_v2d S, kolv_v2d pr, kolv_v2d one,
      kolv_v2d fl) {
    if (!FROM_START) v = kolv_min(one, v);
    v = v * S;
    fm = kolv_or(fm, kolv_le(v, fl));
    return kolv_and(fm, pr);
  }

  // Any run, one path at a time.
  template <bool FROM_START>
  void run_paths(const WalkRun& r) {
    const int kk = r.k;
    const std::ptrdiff_t low_stride = r.low_stride(), s_stride = r.s_stride(),
                         ph_stride = r.ph_stride();
    for (int i = 0; i < r.count; i++) {
      const double* e = r.low + i * low_stride;
      const double* S = r.S + i * s_stride;
      const double* ph = r.ph + i * ph_stride;
      for (int q = 0; q < kk; q++) sum[q] = sum[q] + e[q];
      for (int q = 0; q < kk; q++) fail[q] = fail[q] + e[kk + q];
      double v = e[2 * kk];
      int failed = (int)e[2 * kk + 1];
      double pr = kk > 0 ? e[kk - 1] : 1.0;
      for (int m = kk; m < H; m++) {
        pr = m == 0 ? ph[0] : pr * ph[m - kk];
        failed = search_step<FROM_START>(v, failed, floor, H, m, S[m - kk]);
        sum[m] = sum[m] + pr;
        // +0.0 before the failing step, without a branch to mispredict.
        fail[m] = fail[m] + kolv_keep(failed <= m, pr);
      }
    }
  }

  // The later steps of an enumerated run of k >= 1 low steps whose low
  // sums are taken apart, two paths at a time (each step's sum and fail
  // take the first path, then the second), for at most KOLV_PAIR_LATER
  // later steps, whose rows (and their probabilities) the paths share.
  static constexpr int KOLV_PAIR_LATER = 64;
  template <bool FROM_START>
  void later_pairs(const WalkRun& r) {
    const int K = r.k, nh = r.H - K, E = 2 * K + 2;
    const std::ptrdiff_t s_stride = r.s_stride();
    kolv_v2d hi[KOLV_PAIR_LATER], P2[KOLV_PAIR_LATER];
    for (int j = 0; j < nh; j++) {
      hi[j] = kolv_v2d{sum[K + j], fail[K + j]};
      P2[j] = kolv_v2d{r.ph[j], r.ph[j]};
    }
    const kolv_v2d one = {1.0, 1.0}, fl = {floor, floor};
    const kolv_v2d none = {(double)H, (double)H};
    const auto add = [&](const double* ea, const double* eb, const double* Sa,
                         const double* Sb, bool both) {
      kolv_v2d pr = {ea[K - 1], eb[K - 1]};
      kolv_v2d v = {ea[2 * K], eb[2 * K]};
      kolv_v2d fm = kolv_lt(kolv_v2d{ea[2 * K + 1], eb[2 * K + 1]}, none);
      for (int j = 0; j < nh; j++) {
        pr = pr * P2[j];
        const kolv_v2d f = pair_search_step<FROM_START>(
            v, fm, kolv_v2d{Sa[j], Sb[j]}, pr, one, fl);
        hi[j] += kolv_lo(pr, f);
        if (both) hi[j] += kolv_hi(pr, f);
      }
    };
    int i = 0;
    for (; i + 2 <= r.count; i += 2) {
      const double* ea = r.low + (std::ptrdiff_t)i * E;
      const double* Sa = r.S + i * s_stride;
      add(ea, ea + E, Sa, Sa + s_stride, true);
    }
    if (i < r.count) {
      const double* ea = r.low + (std::ptrdiff_t)i * E;
      const double* Sa = r.S + i * s_stride;
      add(ea, ea, Sa, Sa, false);
    }
    for (int j = 0; j < nh; j++) {
      sum[K + j] = hi[j][0];
      fail[K + j] = hi[j][1];
    }
  }

  // Sampled batches (no low steps, step HPRs and probabilities of each
  // path's own), two paths at a time: each step's sum and fail take the
  // first path, then the second.
  template <bool FROM_START>
  void run_whole_pairs(const WalkRun& r) {
    const std::ptrdiff_t s_stride = r.s_stride(), ph_stride = r.ph_stride();
    const kolv_v2d one = {1.0, 1.0}, fl = {floor, floor};
    const kolv_v2d none = {(double)H, (double)H};
    const kolv_v2d v0 = {r.low[0], r.low[0]}, failed0 = {r.low[1], r.low[1]};
    int i = 0;
    for (; i + 2 <= r.count; i += 2) {
      const double* Sa = r.S + i * s_stride;
      const double* Sb = Sa + s_stride;
      const double* pa = r.ph + i * ph_stride;
      const double* pb = pa + ph_stride;
      kolv_v2d pr = {pa[0], pb[0]}, v = v0, fm = kolv_lt(failed0, none);
      for (int m = 0; m < H; m++) {
        if (m > 0) pr = pr * kolv_v2d{pa[m], pb[m]};
        const kolv_v2d f = pair_search_step<FROM_START>(
            v, fm, kolv_v2d{Sa[m], Sb[m]}, pr, one, fl);
        kolv_v2d acc = {sum[m], fail[m]};
        acc += kolv_lo(pr, f);
        acc += kolv_hi(pr, f);
        sum[m] = acc[0];
        fail[m] = acc[1];
      }
    }
    if (i < r.count) {
      WalkRun last = r;
      last.count = r.count - i;
      last.S = r.S + i * s_stride;
      last.ph = r.ph + i * ph_stride;
      run_paths<FROM_START>(last);
    }
  }

  // Constants of a run for run_pairs.
  template <int NH>
  struct PairConsts {
    kolv_v2d P2[NH > 0 ? NH : 1], S2[NH > 0 ? NH : 1];
    kolv_v2d one, fl, none;
  };

  // Path a and path b of run_pairs (b may be a again, with `both` false,
  // for the last path of an odd run).
  template <int K, int NH, bool FROM_START, bool SHARED_S>
  static inline __attribute__((always_inline)) void pair_add(
      kolv_v2d* lo, kolv_v2d* hi, const PairConsts<NH>& c, const double* ea,
      const double* eb, const double* Sa, const double* Sb, bool both) {
    const kolv_v2d* ra = (const kolv_v2d*)__builtin_assume_aligned(ea, 16);
    const kolv_v2d* rb = (const kolv_v2d*)__builtin_assume_aligned(eb, 16);
#pragma GCC unroll 8
    for (int t = 0; t < K; t++) lo[t] += ra[t];
    if (both) {
#pragma GCC unroll 8
      for (int t = 0; t < K; t++) lo[t] += rb[t];
    }
    if (NH == 0) return;
    kolv_v2d pr = {ea[K - 1], eb[K - 1]};
    kolv_v2d v = {ea[2 * K], eb[2 * K]};
    kolv_v2d fm = kolv_lt(kolv_v2d{ea[2 * K + 1], eb[2 * K + 1]}, c.none);
#pragma GCC unroll 16
    for (int j = 0; j < NH; j++) {
      pr = pr * c.P2[j];
      const kolv_v2d f = pair_search_step<FROM_START>(
          v, fm, SHARED_S ? c.S2[j] : kolv_v2d{Sa[j], Sb[j]}, pr, c.one, c.fl);
      hi[j] += kolv_lo(pr, f);
      if (both) hi[j] += kolv_hi(pr, f);
    }
  }

  // Runs of K low steps and NH later steps whose rows the paths share, two
  // paths at a time. The sums live in registers as pairs of lanes: the
  // low ones in the layout of an entry's first 2K doubles (sum of steps
  // 0..K-1, then fail of the same), the later ones as sum and fail of one
  // step. Each pair takes the first path, then the second. The step HPRs
  // are shared by the run (the fixed table) or each path's own.
  template <int K, int NH, bool FROM_START, bool SHARED_S>
  void run_pairs(const WalkRun& r) {
    constexpr int E = 2 * K + 2;
    kolv_v2d lo[K], hi[NH > 0 ? NH : 1];
    double* low_lane[2 * K];
    double* high_lane[NH > 0 ? 2 * NH : 1];
    for (int q = 0; q < K; q++) {
      low_lane[q] = sum + q;
      low_lane[K + q] = fail + q;
    }
    for (int q = 0; q < NH; q++) {
      high_lane[2 * q] = sum + K + q;
      high_lane[2 * q + 1] = fail + K + q;
    }
    for (int t = 0; t < K; t++)
      lo[t] = kolv_v2d{*low_lane[2 * t], *low_lane[2 * t + 1]};
    for (int t = 0; t < NH; t++)
      hi[t] = kolv_v2d{*high_lane[2 * t], *high_lane[2 * t + 1]};
    PairConsts<NH> c;
    for (int j = 0; j < NH; j++) {
      c.P2[j] = kolv_v2d{r.ph[j], r.ph[j]};
      if (SHARED_S) c.S2[j] = kolv_v2d{r.S[j], r.S[j]};
    }
    const double Hd = H;
    c.one = kolv_v2d{1.0, 1.0};
    c.fl = kolv_v2d{floor, floor};
    c.none = kolv_v2d{Hd, Hd};
    const std::ptrdiff_t s_stride = r.s_stride();
    int i = 0;
    for (; i + 2 <= r.count; i += 2) {
      const double* ea = r.low + (std::ptrdiff_t)i * E;
      const double* Sa = r.S + i * s_stride;
      pair_add<K, NH, FROM_START, SHARED_S>(lo, hi, c, ea, ea + E, Sa,
                                            Sa + s_stride, true);
    }
    if (i < r.count) {
      const double* ea = r.low + (std::ptrdiff_t)i * E;
      const double* Sa = r.S + i * s_stride;
      pair_add<K, NH, FROM_START, SHARED_S>(lo, hi, c, ea, ea, Sa, Sa, false);
    }
    for (int t = 0; t < K; t++) {
      *low_lane[2 * t] = lo[t][0];
      *low_lane[2 * t + 1] = lo[t][1];
    }
    for (int t = 0; t < NH; t++) {
      *high_lane[2 * t] = hi[t][0];
      *high_lane[2 * t + 1] = hi[t][1];
    }
  }

  // With shared step HPRs that are all finite and >= 0, carrying v through
  // steps k..k+j is nondecreasing in v (capping, and multiplying by the
  // same number >= 0, both are), for v finite and >= 0. The v that fail by
  // step k+j, at any of its steps, are then exactly those up to a bound:
  // the largest double whose carried v is at or below the floor at some
  // step up to k+j (-Inf when none does, +Inf when every finite one does).
  // The doubles >= 0 are in the order of their bit patterns, so the bound
  // is searched among those: from a guess (the floor divided by the step
  // HPRs) in growing strides, then by bisection.
  template <bool FROM_START>
  double fail_bound(const double* S, int j) const {
    double x = floor, guess = -INFINITY;
    guess_chain(S, 0, j, &x, &guess);
    return fail_bound_from<FROM_START>(S, j, guess);
  }
  // The guess: the floor divided by S[0], S[1], ... in turn, the largest of
  // the quotients up to S[j]; carried on from step q0 with x the quotient
  // and guess the largest after steps 0..q0-1 (floor and -Inf for q0 = 0).
  static void guess_chain(const double* S, int q0, int j, double* x,
                          double* guess) {
    for (int q = q0; q <= j; q++) {
      *x = *x / S[q];
      *guess = std::max(*guess, *x);
    }
  }
  // fail_bound from its guess.
  template <bool FROM_START>
  double fail_bound_from(const double* S, int j, double guess) const {
    auto fails = [&](double v) {
      int failed = H;
      for (int q = 0; q <= j && failed == H; q++)
        failed = search_step<FROM_START>(v, failed, floor, H, q, S[q]);
      return failed < H;
    };
    auto bits = [](double v) {
      uint64_t b;
      __builtin_memcpy(&b, &v, sizeof b);
      return b;
    };
    auto value = [](uint64_t b) {
      double v;
      __builtin_memcpy(&v, &b, sizeof v);
      return v;
    };
    const double big = std::numeric_limits<double>::max();
    // Mostly the guess is the bound itself: it fails and the next double
    // does not.
    if (guess > 0 && guess < big && fails(guess) &&
        !fails(value(bits(guess) + 1)))
      return guess;
    if (!fails(0.0)) return -INFINITY;
    if (fails(big)) return INFINITY;
    uint64_t lo = 0, hi = bits(big);  // fails(lo), !fails(hi)
    if (guess > 0 && guess < big) {
      const uint64_t g = bits(guess);
      if (fails(guess)) {
        lo = g;
        for (uint64_t step = 1; step < hi - g; step *= 2) {
          if (!fails(value(g + step))) {
            hi = g + step;
            break;
          }
          lo = g + step;
        }
      } else {
        hi = g;
        for (uint64_t step = 1; step < g; step *= 2) {
          if (fails(value(g - step))) {
            lo = g - step;
            break;
          }
          hi = g - step;
        }
      }
    }
    while (hi - lo > 1) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (fails(value(mid)))
        lo = mid;
      else
        hi = mid;
    }
    return value(lo);
  }

  // The sums of the low steps over the run's entries j0..j0+count-1: the
  // same addends in the same order every time the walk comes back to the
  // table. A sum whose whole run passes as one block on the grid of its
  // chunks takes the table's Q; otherwise low_chunk_sums takes the run. What
  // is left of a sum is added one entry at a time: with all of the run left,
  // in one pass over the entries with the others.
  void low_sums(long long j0, long long count) {
    // The first table's worth of paths: the sums still rise through a
    // binade every few entries, so blocks would not last.
    if (run_first - first_path < low_n) {
      low_one_by_one(j0, count, nullptr);
      return;
    }
    const int E = entry_size(k);
    const long long end = j0 + count;
    long long rest[2 * KOLV_BOUND_LOW];
    bool whole = false, part = false;
    for (int c = 0; c < 2 * k; c++) {
      double* t = &sum_or_fail(c);
      if (j0 == 0 && end == low_n && *t >= pre_E[c] && *t <= pre_limit[c]) {
        // A whole run on the grid the chunks were built on.
        *t = *t + pre_Q[c];
        rest[c] = end;
        continue;
      }
      const long long a = low_chunk_sums(c, j0, end, t);
      rest[c] = a;
      whole = whole || a == j0;
      part = part || (a > j0 && a < end);
    }
    if (part)
      for (int c = 0; c < 2 * k; c++) {
        if (rest[c] == j0 || rest[c] == end) continue;
        double& t = sum_or_fail(c);
        for (long long j = rest[c]; j < end; j++) t = t + low_table[j * E + c];
      }
    if (!whole) return;
    bool which[2 * KOLV_BOUND_LOW];
    for (int c = 0; c < 2 * k; c++) which[c] = rest[c] == j0;
    low_one_by_one(j0, count, which);
  }
  // Entries j0..end-1 added to low sum c at *t. The longest stretch of
  // whole chunks that passes is taken as a block on the sum's grid, the
  // chunk after it (where the sum crosses into the next binade, or one
  // with a tie or an addend that rules blocks out) one entry at a time,
  // and the rest from the sum's grid then, the same way; a piece of a
  // chunk, where the entries start or end inside one, is a block of its
  // own or added one entry at a time. The chunks are built again whenever
  // the sum has moved to a new grid, about once each time it doubles.
  // Returns where it stopped: end, or the entry from which the rest is left
  // to be added one at a time.
  long long low_chunk_sums(int c, long long j0, long long end, double* t) {
    const int E = entry_size(k);
    const double* x = low_table + c;
    const uint64_t* pre = low_pre + c * low_nch;
    // Chunks ch..: whole ones up to the one that holds `end`, or all of
    // them when end is the table's end.
    const long long ch_end = end == low_n ? low_nch : end / SUM_RUN_CHUNK;
    long long i = j0;
    for (int split = 0; i < end && split <= KOLV_LOW_SPLITS; split++) {
      SumGrid g;
      if (!sum_grid(*t, &g)) break;
      if (pre_E[c] != g.E) low_chunks_build(c, g);
      long long stop;  // the entries i..stop-1 one at a time if not a block
      if (i % SUM_RUN_CHUNK != 0 || i / SUM_RUN_CHUNK >= ch_end) {
        // A piece of a chunk.
        stop = std::min(end, (i / SUM_RUN_CHUNK + 1) * SUM_RUN_CHUNK);
        double Q, m;
        sum_chunks_build(x + i * E, E, stop - i, g, &Q, &m);
        if (sum_block_fits(g, Q, m)) {
          *t = *t + Q;
          i = stop;
          continue;
        }
      } else {
        const long long a = i / SUM_RUN_CHUNK;
        if (sum_prefix_add(pre, a, ch_end, g, t)) {
          i = std::min(end, ch_end * SUM_RUN_CHUNK);
          continue;
        }
        const long long fit = sum_prefix_fit(pre, a, ch_end, g);
        if (fit > a) sum_prefix_add(pre, a, fit, g, t);
        i = fit * SUM_RUN_CHUNK;
        stop = std::min(end, i + SUM_RUN_CHUNK);
      }
      for (; i < stop; i++) *t = *t + x[i * E];
    }
    return i;
  }
  // The chunks of low sum c on grid g, with the Q of the whole table and
  // the limit (sums.h) of the sums that take it as one block.
  void low_chunks_build(int c, const SumGrid& g) {
    uint64_t* pre = low_pre + c * low_nch;
    double* m = chunk_Q + low_nch;
    if (wide_kernels())
      sum_chunks_build_avx2(low_table + c, entry_size(k), low_n, g, chunk_Q, m);
    else
      sum_chunks_build(low_table + c, entry_size(k), low_n, g, chunk_Q, m);
    sum_prefix_of_chunks(chunk_Q, m, low_nch, g, pre);
    pre_E[c] = g.E;
    pre_limit[c] = sum_prefix_whole(pre, low_nch, g, &pre_Q[c]);
  }
  // The sums c of the low steps with which[c] (every one when which is
  // null) over the entries j0..j0+count-1, one entry at a time, all of
  // them in one pass over the entries.
  void low_one_by_one(long long j0, long long count, const bool* which) {
    kolv_dispatch<1, KOLV_BOUND_LOW>(k, [&](auto KK) {
      constexpr int K = decltype(KK)::value;
      constexpr int EK = 2 * K + 2;
      kolv_v2d acc[K];
      for (int t = 0; t < K; t++)
        acc[t] = kolv_v2d{sum_or_fail(2 * t), sum_or_fail(2 * t + 1)};
      const double* e = low_table + j0 * EK;
      for (long long j = 0; j < count; j++, e += EK) {
        const kolv_v2d* x = (const kolv_v2d*)__builtin_assume_aligned(e, 16);
#pragma GCC unroll 12
        for (int t = 0; t < K; t++) acc[t] += x[t];
      }
      for (int c = 0; c < 2 * K; c++)
        if (!which || which[c]) sum_or_fail(c) = acc[c / 2][c % 2];
    });
  }
  // Lane c of an entry's first 2k doubles: sum of step c, or fail of step
  // c - k.
  double& sum_or_fail(int c) { return c < k ? sum[c] : fail[c - k]; }

  // One sum of a later step, sum[j] (of_fail false) or fail[j] of the run
  // b, with the bits of adding its addends one path at a time, for a sum
  // whose block over the run did not pass: mostly it crosses into the next
  // binade somewhere in the run. Its addends are taken in chunks
  // (sum_in_order) from the chunk kernel, and one path at a time only
  // around the crossings.
  void later_in_order(const BoundsRun& b, int j, bool of_fail) {
    BoundsRun c = b;
    c.nh = j + 1;
    const auto build = [&](long long i, const SumGrid& g, double* Q,
                           double* m) {
      BoundsRun r = c;
      r.count = c.count - i;
      r.a = c.a + i;
      r.v = c.v + i;
      later_chunks(r, of_fail, g, Q, m);
    };
    const auto one_by_one = [&](long long i, long long end, double t) {
      for (; i < end; i++) t = t + later_addend(c, j, of_fail, i);
      return t;
    };
    double& t = of_fail ? b.fail[j] : b.sum[j];
    t = sum_in_order(t, c.count, chunk_Q, chunk_Q + low_nch, build,
                     one_by_one);
  }
  // Path i's addend to the sum of later step j of b (fail's with of_fail):
  // pr = a[i] * ph[0] * ... * ph[j], or +0.0 for fail when v[i] is above
  // the step's bound.
  static double later_addend(const BoundsRun& b, int j, bool of_fail,
                             long long i) {
    double pr = b.a[i];
    for (int q = 0; q <= j; q++) pr = pr * b.ph[q];
    return of_fail ? kolv_keep(b.v[i] <= b.bound[j], pr) : pr;
  }
  // The chunk kernel: for the last later step of b, the Q and m of each
  // chunk of its sum's addends (fail's with of_fail) on grid g; without
  // AVX2, each chunk's addends are formed and then built as the table's.
  void later_chunks(const BoundsRun& b, bool of_fail, const SumGrid& g,
                    double* Q, double* m) {
    if (wide_kernels()) {
      probrd_chunks_avx2(b, of_fail, g.E, Q, m);
      return;
    }
    const int j = b.nh - 1;
    double x[SUM_RUN_CHUNK];
    for (long long i = 0, ch = 0; i < b.count; ch++) {
      const long long len = std::min<long long>(b.count - i, SUM_RUN_CHUNK);
      for (long long q = 0; q < len; q++)
        x[q] = later_addend(b, j, of_fail, i + q);
      sum_chunks_build(x, 1, len, g, Q + ch, m + ch);
      i += len;
    }
  }

  // fail's blocks of the top out->nb later steps of a run over the whole
  // table, on the grids in out. Only the entries that have failed by a step
  // add anything but +0.0 to its fail (and +0.0 adds nothing to a block):
  // the first of the table in the order of v, as many as have v at or below
  // the step's bound. Two at a time, the last one paired with +0.0.
  void fail_blocks_by_v(const BoundsRun& b, const long long* failed,
                        BoundsBlocks* out) const {
    kolv_v2d P2[KOLV_BOUND_STEPS];
    for (int j = 0; j < b.nh; j++) P2[j] = kolv_v2d{b.ph[j], b.ph[j]};
    const kolv_v2d zero = {0.0, 0.0};
    for (int t = 0; t < out->nb; t++) {
      const int j = b.nh - out->nb + t;
      const long long F = failed[t];
      const kolv_v2d E2 = {out->Ef[t], out->Ef[t]};
      kolv_v2d Q = zero, m = zero;
      const auto add = [&](kolv_v2d pr) {
        for (int q = 0; q <= j; q++) pr = pr * P2[q];
        const kolv_v2d x = (pr + E2) - E2;
        Q += x;
        m = kolv_max(m, kolv_abs(pr - x));
      };
      long long i = 0;
      for (; i + 2 <= F; i += 2) {
        kolv_v2d pr;
        __builtin_memcpy(&pr, by_v_a + i, sizeof pr);
        add(pr);
      }
      if (i < F) add(kolv_v2d{by_v_a[i], 0.0});
      out->Qf[t] = Q[0] + Q[1];
      out->mf[t] = std::max(m[0], m[1]);
    }
  }

  // The blocks of steps nh-nb..nh-1 of b (b.nh = nh) on the grids in out:
  // sum's and fail's, or with need_sum false only fail's (whose by the
  // kernels below come with sum's).
  void blocks(const BoundsRun& b, BoundsBlocks* out, bool need_sum = true) {
    out->sum_only = false;
    if (by_v_a && b.a == low_a && b.count == low_n) {
      // Worth it while few entries have failed: the kernels below take
      // fail's blocks on the way at little more cost.
      long long failed[KOLV_BLOCK_TOP];
      out->sum_only = true;
      for (int t = 0; t < out->nb; t++) {
        // Exact while at most low_n / 4 entries have failed (by_v_n is
        // one more); by_v_n when more have.
        failed[t] = std::upper_bound(by_v_v, by_v_v + by_v_n,
                                     b.bound[b.nh - out->nb + t]) - by_v_v;
        if (failed[t] > low_n / 4) out->sum_only = false;
      }
      if (out->sum_only) fail_blocks_by_v(b, failed, out);
      if (out->sum_only && !need_sum) return;
    }
    if (wide_kernels()) {
      probrd_blocks_avx2(b, out);
    } else {
      kolv_dispatch<1, KOLV_BOUND_STEPS>(b.nh, [&](auto NH) {
        constexpr int nh = decltype(NH)::value;
        kolv_dispatch<1, KOLV_BLOCK_TOP>(out->nb, [&](auto NB) {
          constexpr int nb = decltype(NB)::value;
          if constexpr (nb <= nh) {
            if (out->sum_only)
              blocks_portable<nh, nb, false>(b, out);
            else
              blocks_portable<nh, nb, true>(b, out);
          }
        });
      });
    }
  }

  // The grid of sum t for a block: E, or (for a sum the grid does not
  // cover) a grid that no block passes.
  static double block_E(double t, SumGrid* g, bool* has) {
    *has = sum_grid(t, g);
    return *has ? g->E : 0.0;
  }

  // Steps j0..b.nh-1 of b as blocks over b's paths, each sum committed or
  // added in order (later_in_order).
  void later_as_blocks(const BoundsRun& b, int j0) {
    const int nb = b.nh - j0;
    BoundsBlocks out;
    out.nb = nb;
    SumGrid gs[KOLV_BLOCK_TOP], gf[KOLV_BLOCK_TOP];
    bool hs[KOLV_BLOCK_TOP], hf[KOLV_BLOCK_TOP];
    for (int t = 0; t < nb; t++) {
      out.Es[t] = block_E(b.sum[j0 + t], &gs[t], &hs[t]);
      out.Ef[t] = block_E(b.fail[j0 + t], &gf[t], &hf[t]);
    }
    blocks(b, &out);
    for (int t = 0; t < nb; t++) {
      const int j = j0 + t;
      if (hs[t] && sum_block_fits(gs[t], out.Qs[t], out.ms[t]))
        b.sum[j] = b.sum[j] + out.Qs[t];
      else
        later_in_order(b, j, false);
      if (hf[t] && sum_block_fits(gf[t], out.Qf[t], out.mf[t]))
        b.fail[j] = b.fail[j] + out.Qf[t];
      else
        later_in_order(b, j, true);
    }
  }

  // The cached steps 0..later_cached-1 for a whole run of the current row
  // combination (its slots in slot_of, from run_slots), b over all the
  // table's entries. A slot holds, for sum and then
  // fail, the E of the grid its block was made on, the limit (sums.h) of
  // the sums that take it there, and its Q; then the step's failure bound.
  void later_from_cache(const BoundsRun& b) {
    for (int j = 0; j < later_cached; j++) {
      double* e = slots + (slot_at[j] + slot_of[j]) * SLOT;
      double& ts = b.sum[j];
      double& tf = b.fail[j];
      bool take_s = ts >= e[0] && ts <= e[1];
      bool take_f = tf >= e[3] && tf <= e[4];
      if (!take_s || !take_f) {
        SumGrid gs, gf;
        bool hs, hf;
        const double Es = block_E(ts, &gs, &hs);
        const double Ef = block_E(tf, &gf, &hf);
        const bool new_s = hs && e[0] != Es, new_f = hf && e[3] != Ef;
        if (new_s || new_f) {
          BoundsBlocks out;
          out.nb = 1;
          out.Es[0] = Es;
          out.Ef[0] = Ef;
          BoundsRun c = b;
          c.nh = j + 1;
          blocks(c, &out, new_s);
          if (new_s) {
            e[0] = Es;
            e[1] = sum_block_limit(gs, out.Qs[0], out.ms[0]);
            e[2] = out.Qs[0];
          }
          if (hf) {
            e[3] = Ef;
            e[4] = sum_block_limit(gf, out.Qf[0], out.mf[0]);
            e[5] = out.Qf[0];
          }
        }
        take_s = hs && ts >= e[0] && ts <= e[1];
        take_f = hf && tf >= e[3] && tf <= e[4];
      }
      if (take_s)
        ts = ts + e[2];
      else
        later_in_order(b, j, false);
      if (take_f)
        tf = tf + e[5];
      else
        later_in_order(b, j, true);
    }
  }

  // The later steps of a bounds run b (its paths j0.. of the table) with
  // the low sums taken as blocks; `all` is the same run over all of the
  // table's entries.
  void later_sums(const BoundsRun& b, const BoundsRun& all, long long j0) {
    const int nc = later_cached;
    if (nc > 0) {
      if (j0 == 0 && b.count == low_n) {
        later_from_cache(all);
      } else {
        for (int j = 0; j < nc; j++) {
          later_in_order(b, j, false);
          later_in_order(b, j, true);
        }
      }
    }
    later_as_blocks(b, nc);
  }

  // The bounds run of the table's entries j0..j0+count-1 and nh later
  // steps, with no low steps of its own (k = 0; rows, low_sum and low_fail
  // for a caller that sets k).
  BoundsRun table_run(long long j0, long long count, int nh, const double* ph,
                      const double* bound) const {
    BoundsRun b;
    b.k = 0;
    b.rows = low_table + j0 * entry_size(k);
    b.low_sum = sum;
    b.low_fail = fail;
    b.nh = nh;
    b.count = count;
    b.a = low_a + j0;
    b.v = low_v + j0;
    b.ph = ph;
    b.bound = bound;
    b.sum = sum + k;
    b.fail = fail + k;
    return b;
  }

  // The bounds kernels for the Shared runs that allow them: 1 to 16 steps
  // past the table, all of their step HPRs finite and >= 0, every v of the
  // table ordered, and every entry of prob >= 0.
  template <bool FROM_START>
  bool try_bounds(const WalkRun& r) {
    const int nh = r.H - r.k;
    if (!probs_ok || !low_v_ordered || r.k < 1 || r.k > KOLV_BOUND_LOW ||
        nh < 1 || nh > KOLV_BOUND_STEPS)
      return false;
    for (int j = 0; j < nh; j++)
      if (!(r.S[j] >= 0 && r.S[j] < INFINITY && !std::signbit(r.S[j])))
        return false;
    run_slots(run_first - r.j0);
    // The bounds of the cached steps depend only on their rows, which the
    // run's slots stand for: each is found once a call.
    // So does the chain of quotients behind a bound's guess: the steps
    // above take theirs on from the last cached step's.
    double bound[KOLV_BOUND_STEPS];
    double x = floor, guess = -INFINITY;
    for (int j = 0; j < nh; j++) {
      if (j < later_cached) {
        double* e = slots + (slot_at[j] + slot_of[j]) * SLOT;
        if (std::isnan(e[SLOT_BOUND])) {
          guess_chain(r.S, j, j, &x, &guess);
          e[SLOT_GUESS] = x;
          e[SLOT_GUESS + 1] = guess;
          e[SLOT_BOUND] = fail_bound_from<FROM_START>(r.S, j, guess);
        }
        x = e[SLOT_GUESS];
        guess = e[SLOT_GUESS + 1];
        bound[j] = e[SLOT_BOUND];
      } else {
        double xj = x, gj = guess;
        guess_chain(r.S, later_cached, j, &xj, &gj);
        bound[j] = fail_bound_from<FROM_START>(r.S, j, gj);
      }
    }
    if (cache_low) low_sums(r.j0, r.count);
    BoundsRun b = table_run(r.j0, r.count, nh, r.ph, bound);
    if (!cache_low) b.k = r.k;
    if (later_blocks) {
      // The same run over the whole table, for the cached steps: formed as
      // b is, not copied from it, whose fields were just written (a copy
      // reads them in wider loads than their stores, which stalls).
      const BoundsRun all = table_run(0, low_n, nh, r.ph, bound);
      later_sums(b, all, r.j0);
    } else if (wide_kernels()) {
      probrd_bounds_avx2(b);
    } else {
      kolv_dispatch<0, KOLV_BOUND_LOW>(b.k, [&](auto K) {
        kolv_dispatch<1, KOLV_BOUND_STEPS>(b.nh, [&](auto NH) {
          bounds_portable<decltype(K)::value, decltype(NH)::value>(b);
        });
      });
    }
    return true;
  }

  // run_pairs for enumerated runs of 1 to 8 low steps and up to four steps
  // past the table.
  template <bool FROM_START, bool SHARED_S>
  bool try_pairs(const WalkRun& r) {
    bool done = false;
    kolv_dispatch<1, 8>(r.k, [&](auto K) {
      constexpr int kk = decltype(K)::value;
      done = kolv_dispatch<0, 4>(r.H - kk, [&](auto NH) {
        run_pairs<kk, decltype(NH)::value, FROM_START, SHARED_S>(r);
      });
    });
    return done;
  }

  template <bool FROM_START>
  void run_with(const WalkRun& r) {
    switch (r.kind) {
      case RunKind::Sampled:
        return run_whole_pairs<FROM_START>(r);
      case RunKind::Shared:
        if (try_bounds<FROM_START>(r) || try_pairs<FROM_START, true>(r)) return;
        break;
      case RunKind::PerPath:
        if (try_pairs<FROM_START, false>(r)) return;
        if (r.k >= 1 && r.H - r.k <= KOLV_PAIR_LATER) {
          // The low sums in one pass over the entries, then the later steps.
          low_one_by_one(r.j0, r.count, nullptr);
          later_pairs<FROM_START>(r);
          return;
        }
        break;
    }
    run_paths<FROM_START>(r);
  }
  long long run_first = 0;  // path number of the current run's first path
  // The slots of the run whose table pass starts at path number `start`:
  // slot_of[j] is high % B^(j+1) for its row combination of the steps past
  // the table, high = start / low_n, the slot of step k+j in the cache
  // (later_from_cache); moved on by one where the pass follows the last
  // one, and taken by division otherwise.
  long long high_start = -1;
  long long slot_of[KOLV_BOUND_STEPS];
  void run_slots(long long start) {
    if (start == high_start) return;
    if (high_start >= 0 && start == high_start + low_n) {
      long long combos = 1;
      for (int j = 0; j < later_cached; j++) {
        combos *= B;
        if (++slot_of[j] == combos) slot_of[j] = 0;
      }
    } else {
      const long long high = start / low_n;
      long long combos = 1;
      for (int j = 0; j < later_cached; j++) {
        combos *= B;
        slot_of[j] = high % combos;
      }
    }
    high_start = start;
  }
  void run(const WalkRun& r) {
    run_first = next_path;
    next_path += r.count;
    if (fromStart)
      run_with<true>(r);
    else
      run_with<false>(r);
  }

  // One path of the walk's long horizons, its step HPRs from s.next(row)
  // in step order: the operations of run_paths for one path with no low
  // steps.
  template <bool FROM_START, class Steps>
  void path_from(const int* d, const double* prob, Steps& s) {
    double v = 1.0, pr = 1.0;
    int failed = H;
    for (int m = 0; m < H; m++) {
      pr = m == 0 ? prob[d[0]] : pr * prob[d[m]];
      failed = search_step<FROM_START>(v, failed, floor, H, m, s.next(d[m]));
      sum[m] = sum[m] + pr;
      fail[m] = fail[m] + kolv_keep(failed <= m, pr);
    }
  }
  template <class Steps>
  void path(const int* d, int, const double* prob, Steps& s) {
    if (fromStart)
      path_from<true>(d, prob, s);
    else
      path_from<false>(d, prob, s);
  }
};

}  // namespace

SEXP probRD(SEXP beg, SEXP end, SEXP lossLevel, SEXP object, SEXP horizon,
            SEXP sample, SEXP fromStart) {
  int nprot = 0;
  SEXP prob = kolv_as_double(kolv_element(object, KOLV_PROB), &nprot);
  SEXP adjust = kolv_as_double(kolv_element(object, KOLV_ADJUST), &nprot);
  const double b = Rf_asReal(beg), e = Rf_asReal(end), s = Rf_asReal(sample);
  const double floor = 1 - Rf_asReal(lossLevel);
  const int H = Rf_asInteger(horizon);
  const int from_start = Rf_asInteger(fromStart);

  SEXP fail = PROTECT(Rf_allocVector(REALSXP, H));
  nprot++;
  SEXP sum = PROTECT(Rf_allocVector(REALSXP, H));
  nprot++;
  double* fv = REAL(fail);
  double* sv = REAL(sum);
  for (int k = 0; k < H; k++) fv[k] = sv[k] = 0;
  WalkSpec ws;
  walk_prepare(object, prob, adjust, H, b, e, s, &ws, &nprot);

  DrawdownEval ev;
  ev.floor = floor;
  ev.fromStart = from_start != 0;
  ev.H = H;
  ev.B = ws.B;
  ev.prob = ws.prob;
  ev.fail = fv;
  ev.sum = sv;
  ev.paths = e - b + 1;
  ev.probs_ok = true;
  for (int j = 0; j < ws.B; j++)
    if (!(ws.prob[j] >= 0)) ev.probs_ok = false;
  {
    // The range's first path as the walk counts it (walk_range; it raises
    // the errors).
    const double first = std::trunc(b - 1);
    ev.first_path = ev.next_path =
        first >= 0 && first <= INT_MAX ? (long long)first : 0;
  }
  walk_paths(ws, ev, &nprot);

  const char* names[] = {"fail", "sum", ""};
  SEXP result = PROTECT(Rf_mkNamed(VECSXP, names));
  nprot++;
  SET_VECTOR_ELT(result, 0, fail);
  SET_VECTOR_ELT(result, 1, sum);
  UNPROTECT(nprot);
  return result;
}
