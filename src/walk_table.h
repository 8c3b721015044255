// How deep the path walk builds its low table: the table-size policy that
// an evaluator names as its TablePolicy (WalkTablePolicy, or a type derived
// from it that overrides what it needs), and the bounds on the table that
// hold whatever the policy asks.
#ifndef KOLV_WALK_TABLE_H
#define KOLV_WALK_TABLE_H

#include <algorithm>

// Upper bounds on the low table (with the evaluator's scratch for it),
// whatever the horizon and range. With the per-path source every entry
// saves the step HPRs (and their multipliers) of its low steps for every
// path that shares them; with the fixed table the table is read once per
// run of paths and is kept small enough to stay near the core.
constexpr double KOLV_TABLE_BYTES = 4.0 * 1024 * 1024;
constexpr double KOLV_FIXED_TABLE_BYTES = 1.0 * 1024 * 1024;

// The defaults of a table-size policy. A policy also gives
//   static int entry_size(int k);  // doubles per low-table entry
struct WalkTablePolicy {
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
  // Scratch doubles per entry for the evaluator's low_built.
  static int aux_size(int) { return 0; }
};

// The low steps k of a table and its B^k entries.
struct WalkDepth {
  int k;
  long long Bk;
};

// The table depth for n paths of horizon H over B rows: as many low steps
// as fit the scratch bound, with at least Policy::paths_per_entry paths
// for each entry, then Policy::low_steps' choice.
template <class Policy>
WalkDepth walk_table_depth(int B, int H, bool fixed, long long n) {
  int k = 0;
  long long Bk = 1;
  const int most = Policy::max_low_steps(fixed);
  const double per_entry = Policy::paths_per_entry(B, fixed, (double)n);
  while (k < H && k < most) {
    const double entries = (double)Bk * B;
    const double bytes =
        entries * 8.0 *
        (Policy::entry_size(k + 1) + Policy::aux_size(k + 1) + (fixed ? 0 : 2));
    if (entries * per_entry > (double)n ||
        bytes > (fixed ? KOLV_FIXED_TABLE_BYTES : KOLV_TABLE_BYTES))
      break;
    k++;
    Bk *= B;
  }
  const int want = Policy::low_steps(k, B, fixed, (double)n, H);
  while (k > want) {
    k--;
    Bk /= B;
  }
  return WalkDepth{k, Bk};
}

#endif
