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
#include "path_hpr.h"
#include "path_runs.h"
#include "sample_decoding.h"
#include "steps.h"
#include "threads.h"
#include "walk_contract.h"
#include "walk_odometer.h"
#include "walk_range.h"
#include "walk_scratch.h"
#include "walk_table.h"

#include <cstring>

// P = 1.0 multiplied by prob[path[m]] for m from H-1 down to 0.
inline double path_prob(const double* prob, const int* d, int H) {
  double P = 1.0;
  for (int m = H - 1; m >= 0; m--) P = P * prob[d[m]];
  return P;
}

// The path probabilities of a run given by turns, out[i] for i < count:
// those that WalkOdometer::advance forms.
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
  double* low_equity = nullptr;  // per-path source: equity after k steps
  double* low_mult = nullptr;    // per-path source: multiplier of step k
  // Per-path source, enumerated: the step HPRs of a run's paths past the
  // table (path_runs.h).
  PathRunSteps runs;
  PathHpr src;
  int* d;                // digits of the current path (the path vector)
  int* digits;           // sampled batch: the digits of every path
  double* top;           // top[m] = 1.0 * prob[d[H-1]] * ... * prob[d[m]]
  WalkOdometer<Eval::uses_path_prob> odo;  // the digits of an enumeration
  double* P;             // run buffers
  double* turn;          // a run's turns (WalkRun::turn)
  bool turns = false;    // whether enumerated runs give P by turns
  unsigned char* low_settled;  // per-path source: whether entry j is settled
  double* S;
  double* ph;
  double* tmp;           // one entry, for folding in place
  char* path_scratch;    // sampled batches of the per-path source
  bool share = true;     // whether they share their first steps

  // On a thread of a parallel region: its arena and the region's stop.
  KolvArena* arena = nullptr;
  KolvStop* stop = nullptr;

  Walker(const WalkSpec& w, Eval& e)
      : ws(w), ev(e), B(w.B), H(w.H), d(w.digits ? w.digits : INTEGER(w.path)) {}

  // At an interrupt check: R's own (which leaves by longjmp), or on a
  // thread the region's; whether the walk goes on.
  bool go_on() {
    if (stop == nullptr) {
      R_CheckUserInterrupt();
      return true;
    }
    return !kolv_stop_due(stop);
  }

  // The HPR of a step on `row` for the fixed source.
  double fixed_S(int row) const { return ws.table[row]; }

  // The table depth for n paths, by the evaluator's table-size policy.
  void choose_low_steps(long long n) {
    const WalkDepth depth =
        walk_table_depth<typename Eval::TablePolicy>(B, H, ws.fixed, n);
    k = depth.k;
    Bk = depth.Bk;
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
    lp.aux = sc.plan<double>(n * Eval::TablePolicy::aux_size(k));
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

  // Enumerates `n` consecutive paths from the current digits, counter c
  // on, in runs. A run that holds an interrupt check makes it before its
  // first path: its paths change nothing outside the walk, so the user
  // sees the same checks, one every 10,000 paths, and no run is cut.
  void enumerate(long long c, long long n, int run_cap) {
    while (n > 0) {
      long long j = 0, pw = 1;
      for (int m = 0; m < k; m++, pw *= B) j += d[m] * pw;
      const int count = (int)std::min<long long>(std::min<long long>(Bk - j, n), run_cap);
      if (walk_check_within(c, count) && !go_on()) return;
      c += count;
      if (Eval::uses_step_prob)
        for (int m = k; m < H; m++) ph[m - k] = ws.prob[d[m]];
      if (ws.fixed) {
        for (int m = k; m < H; m++) S[m - k] = fixed_S(d[m]);
      } else {
        // Paths whose outcome their first k steps settle need no more
        // step HPRs.
        runs.run_steps(j, count, Eval::can_settle ? low_settled + j : nullptr, S);
      }
      WalkRun run;
      run.turn = turns ? turn : nullptr;
      run.d0 = H >= 1 ? d[0] : 0;
      run.B = B;
      run.prob = ws.prob;
      run.scratch = turns ? P : nullptr;
      if (turns)
        odo.advance_turns(count);
      else
        odo.advance(count);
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
    runs.B = B;
    runs.H = H;
    runs.k = k;
    runs.Bk = Bk;
    runs.src = &src;
    runs.d = d;
    runs.choose_levels(range.count, ws.fixed);
    Scratch sc;
    sc.arena = arena;
    const LowPlan lp = plan_low(sc);
    const size_t at_levels = sc.plan<double>(runs.level_doubles);
    const size_t at_level_equity = sc.plan<double>(runs.level_equity);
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
    runs.run_mult = sc.at<double>(at_mult);
    runs.run_pos = sc.at<int>(at_pos);
    runs.run_at = sc.at<int>(at_at);
    runs.low_equity = low_equity;
    runs.low_mult = low_mult;
    low_settled = sc.at<unsigned char>(at_settled);
    if (Eval::can_settle && !ws.fixed)
      for (long long q = 0; q < Bk; q++) low_settled[q] = ev.settled(low + q * E);
    // The one place where the kernel of the per-path steps is chosen (runs
    // of a few paths keep the portable one).
    if (!ws.fixed && run_cap >= 8) runs.wide_steps = kolv_avx2_enabled();
    if (!ws.fixed)
      runs.build_levels(sc.at<double>(at_levels), sc.at<double>(at_level_equity),
                        Eval::can_settle ? low_settled : nullptr);
    P = sc.at<double>(at_P);
    turn = sc.at<double>(at_turn);
    runs.run_equity = sc.at<double>(at_equity);
    S = sc.at<double>(at_S);
    ph = sc.at<double>(at_ph);
    top = sc.at<double>(at_top);
    odo.B = B;
    odo.H = H;
    odo.k = k;
    odo.Bk = Bk;
    odo.prob = ws.prob;
    odo.d = d;
    odo.top = top;
    odo.P = P;
    odo.turn = turn;
    odo.start(range.first);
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
    sc.arena = arena;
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
      if (walk_interrupt_due(c) && !go_on()) return;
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
    sc.arena = arena;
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
      if (walk_interrupt_due(c) && !go_on()) return;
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
  static_assert(walk_check_eval<Eval>(), "the evaluator keeps the walk's contract");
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
