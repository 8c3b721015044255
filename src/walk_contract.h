// The contract between the path walk (walk.h) and its evaluators: what an
// entry point hands the walk, the runs of paths the walk hands an
// evaluator, and the hooks an evaluator provides (checked at compile time
// by walk_check_eval).
#ifndef KOLV_WALK_CONTRACT_H
#define KOLV_WALK_CONTRACT_H

#include <cstddef>
#include <type_traits>
#include <utility>

#include "kolv.h"
#include "walk_table.h"

// What an entry point hands the walk. Filled by walk_prepare.
struct WalkSpec {
  SEXP object;
  double beg, end, sample;
  int H;                  // horizon
  int B;                  // row count of prob: the base of path numbers
  const double* prob;     // converted prob
  bool fixed;             // fixed HPR table (the multiplier is off)
  SEXP path;              // integer path vector of H entries
  int* digits;            // or, on a thread, its own H entries (else NULL)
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
// and overrides what it needs of the defaults below; its TablePolicy
// (walk_table.h) sets how deep the walk builds the low table.
struct Scratch;
struct WalkEvalDefaults {
  using TablePolicy = WalkTablePolicy;
  static constexpr bool uses_path_prob = false;  // whether P is needed
  // Fewest rows from which enumerated runs give P by turns (WalkRun::turn)
  // instead; 0: never.
  static constexpr int turn_rows = 0;
  static constexpr bool uses_step_prob = false;  // whether ph is needed
  static constexpr bool can_settle = false;      // whether settled() can hold
  // Whether a path at low-table entry e needs no later step HPRs.
  bool settled(const double*) const { return false; }
  // The table's low steps, before it is built.
  void set_low_steps(int) {}
  // The table of n entries is ready; aux has TablePolicy::aux_size(k) * n
  // doubles, and
  // sc.more() gives any further scratch.
  void low_built(const double*, long long, double*, Scratch&) {}
};

// A stand-in for the step source an evaluator's path() is handed.
struct WalkStepsProbe {
  double next(int row);
};

// Whether Eval keeps the contract: it derives from WalkEvalDefaults and
// has the hooks listed there, with those signatures.
template <class Eval>
constexpr bool walk_check_eval() {
  static_assert(std::is_base_of<WalkEvalDefaults, Eval>::value,
                "an evaluator derives from WalkEvalDefaults");
  static_assert(std::is_same<decltype(std::declval<const Eval&>().entry_size(0)),
                             int>::value,
                "int entry_size(int k)");
  static_assert(std::is_same<decltype(std::declval<const Eval&>().low_init(
                                 std::declval<double*>())),
                             void>::value,
                "void low_init(double* e)");
  static_assert(std::is_same<decltype(std::declval<const Eval&>().low_step(
                                 std::declval<double*>(),
                                 std::declval<const double*>(), 0, 0, 0.0)),
                             void>::value,
                "void low_step(double* child, const double* parent, int m, "
                "int row, double S)");
  static_assert(std::is_same<decltype(std::declval<Eval&>().run(
                                 std::declval<const WalkRun&>())),
                             void>::value,
                "void run(const WalkRun& r)");
  static_assert(std::is_same<decltype(std::declval<Eval&>().path(
                                 std::declval<const int*>(), 0,
                                 std::declval<const double*>(),
                                 std::declval<WalkStepsProbe&>())),
                             void>::value,
                "template <class Steps> void path(const int* d, int H, "
                "const double* prob, Steps& s)");
  static_assert(std::is_same<decltype(std::declval<const Eval&>().settled(
                                 std::declval<const double*>())),
                             bool>::value,
                "bool settled(const double* e) const");
  static_assert(std::is_same<decltype(Eval::uses_path_prob), const bool>::value &&
                    std::is_same<decltype(Eval::uses_step_prob), const bool>::value &&
                    std::is_same<decltype(Eval::can_settle), const bool>::value &&
                    std::is_same<decltype(Eval::turn_rows), const int>::value,
                "the evaluator's flags are compile-time constants");
  return true;
}

#endif
