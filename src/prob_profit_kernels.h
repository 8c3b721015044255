// The one kernel of prob_profit that has an AVX2 rendering, in a unit of
// its own (prob_profit_avx2.cpp): the block sums of an enumerated run
// whose step HPRs the paths share (see prob_profit.cpp and sums.h).
#ifndef KOLV_PROB_PROFIT_KERNELS_H
#define KOLV_PROB_PROFIT_KERNELS_H

// Most steps past the table of a block run.
constexpr int KOLV_PROFIT_STEPS = 16;
// Fewest rows with which the kernel forms a run's path probabilities from
// its turns (with fewer, a turn fills too little of a vector).
constexpr int KOLV_PROFIT_TURN_ROWS = 8;

// `count` paths: path i has the product low[i] of its low steps and the
// probability P[i] (with turn: turn[(d0 + i) / B] * prob[(d0 + i) % B],
// formed in the kernel; see WalkRun in walk_contract.h), and the nh later step
// HPRs S[0..nh-1] of the run. Its final equity
// G = low[i] * S[0] * ... * S[nh-1] reaches the target when target <= G.
// Fills Q and m (sums.h) of total's addends P[i] on the grid with E = Et,
// then of hit's addends (P[i] where G reaches the target, +0.0 elsewhere)
// on the grid with E = Eh: out[0..3]. With same (Et = Eh) hit's q are
// total's where G reaches the target and its m is total's.
struct ProfitBlocks {
  int nh;  // 0..KOLV_PROFIT_STEPS
  int count;
  const double* low;
  const double* P;
  const double* turn;  // null, or the turns that give P
  int d0, B;
  const double* prob;
  const double* S;
  double target;
  double Et, Eh;
  bool same;
  double out[4];
};

// The AVX2 rendering; whether it runs: kolv_avx2_enabled() (avx2.h).
void prob_profit_blocks_avx2(ProfitBlocks* b);

#endif
