// The per-path source's step HPRs of an enumerated run past the low table:
// the multipliers of the next steps tabled level by level by the digits
// they depend on (one pow per entry instead of one per path), and the
// steps of a run's paths side by side (steps.h).
#ifndef KOLV_PATH_RUNS_H
#define KOLV_PATH_RUNS_H

#include "path_hpr.h"

// With the per-path source, upper bound on the levels of multipliers past
// the low table (with the equities they are formed from). The multiplier
// of step m depends on the first m digits alone, so the multipliers of
// steps k+1.. are tabled by those digits: B^m per level, one pow each,
// instead of one pow for every path at every step past the table.
constexpr double KOLV_LEVEL_BYTES = 24.0 * 1024 * 1024;
// Most levels of multipliers (the bound above ends them sooner for B >= 2).
constexpr int KOLV_MAX_LEVELS = 48;

struct PathRunSteps {
  int B = 0, H = 0;
  int k = 0;             // low steps of the table
  long long Bk = 1;      // B^k, entries of the low table
  const PathHpr* src = nullptr;
  const int* d = nullptr;          // digits of the current path
  const double* low_equity = nullptr;  // equity after k steps, per entry
  const double* low_mult = nullptr;    // multiplier of step k, per entry
  // The multipliers of steps k..k2, level m (B^m entries, by the first m
  // digits) at lev[m - k]; lev[0] is low_mult.
  int k2 = 0;
  const double* lev[KOLV_MAX_LEVELS + 1];
  // Doubles of the levels and of the equities they are formed from.
  long long level_doubles = 0, level_equity = 0;
  double* run_mult = nullptr;    // multipliers of a run's step past k2
  int* run_pos = nullptr;        // a run's live paths, and where their HPRs go
  int* run_at = nullptr;
  double* run_equity = nullptr;
  bool wide_steps = false;  // whether run_steps takes the AVX2 kernel

  // The levels of multipliers past the table, for n paths: a level of B^m
  // entries costs B^m pows and saves one for each path, so it is taken
  // while it has at most half as many entries as there are paths, within
  // KOLV_LEVEL_BYTES (the levels, and the equities of the level before the
  // last, from which that one is formed).
  void choose_levels(long long n, bool fixed);
  // Builds the levels of multipliers k+1..k2 into `levels`, from the low
  // table's equities and multipliers, one level at a time: the children of
  // entry j at level m are j + r * B^m, as in the walk's build_low.
  // `equity` is scratch for level_equity doubles. The paths of a low entry
  // that the evaluator has settled (settled[j] set, when it is given) take
  // no later step HPR (run_steps gives them zeros), so their entries start
  // from equity 0 and take no pow: the multipliers tabled for them are
  // never read.
  void build_levels(double* levels, double* equity,
                    const unsigned char* settled);
  // Steps k..H-1 of the run of `count` paths from low index j on the rows
  // d[k..H-1], path i's step HPRs to out + i * (H - k); paths whose `skip`
  // entry is set get zeros (the evaluator no longer reads them), and the
  // others are gathered, so that the lanes hold live paths only. Step by
  // step across the paths: the multipliers of steps up to k2 come from
  // the levels (those of the run's paths lie side by side), those past it
  // are formed for all the paths before their sums (their pows overlap).
  void run_steps(long long j, int count, const unsigned char* skip,
                 double* out);
};

#endif
