// The alias table of the row draws and the draws of a call (sampler_draws.h).
#include "sampler_draws.h"

// Vose's alias method: a uniformly picked column s yields row s with chance thr[s] / 2^64, else
// alias[s]. The weights need not sum to 1. For p = {1, 3}, q is {0.5, 1.5}, so column 0 gets thr
// 2^63 and alias 1, and row 1 keeps column 1 whole: 1/4 and 3/4.
void build_alias(const double* p, int B, uint64_t* thr, int* alias, double* q,
                 int* small, int* large) {
  double total = 0.0;
  for (int i = 0; i < B; i++) total = total + p[i];
  int ns = 0, nl = 0, heaviest = 0;
  for (int i = 0; i < B; i++) {
    q[i] = (p[i] / total) * B;
    if (p[i] > p[heaviest]) heaviest = i;
    if (q[i] < 1)
      small[ns++] = i;
    else
      large[nl++] = i;
  }
  const double two64 = 18446744073709551616.0;
  while (ns > 0 && nl > 0) {
    const int s = small[--ns];
    const int l = large[nl - 1];
    thr[s] = (uint64_t)(q[s] * two64);  // q[s] < 1: below 2^64
    alias[s] = l;
    q[l] = (q[l] + q[s]) - 1;
    // Each pass settles column s for good, and l stays on top until its share drops below 1, so
    // the loop ends within B passes.
    if (q[l] < 1) {
      nl--;
      small[ns++] = l;
    }
  }
  // What is left has a share of 1 up to rounding, and keeps it whole; a
  // row of probability 0 left over by rounding gives its column away.
  for (int k = 0; k < nl; k++) {
    // A full share would need 2^64, which overflows uint64_t; 0 with the row as its own alias
    // gives the same result.
    thr[large[k]] = 0;
    alias[large[k]] = large[k];
  }
  for (int k = 0; k < ns; k++) {
    const int s = small[k];
    thr[s] = 0;
    alias[s] = p[s] > 0 ? s : heaviest;
  }
}

// The arrays come from R_alloc, so the result is valid only within the current .Call. Callers set
// the block fields afterwards.
Draws make_draws(const HprInputs& in, const double* prob, const int* row_at) {
  const int B = in.nr;
  uint64_t* thr = (uint64_t*)R_alloc(B, sizeof(uint64_t));
  int* alias = (int*)R_alloc(B, sizeof(int));
  double* q = (double*)R_alloc(B, sizeof(double));
  int* small = (int*)R_alloc(B, sizeof(int));
  int* large = (int*)R_alloc(B, sizeof(int));
  int* at = (int*)R_alloc(B, sizeof(int));
  for (int i = 0; i < B; i++) at[i] = row_at ? row_at[i] : i;
  const double* p = prob;
  if (row_at) {
    double* pt = (double*)R_alloc(B, sizeof(double));
    for (int i = 0; i < B; i++) pt[i] = prob[at[i]];
    p = pt;
  }
  build_alias(p, B, thr, alias, q, small, large);

  Draws d;
  d.fixed = in.adjust[0] == 0 && in.adjust[1] == 0;
  d.B = (uint64_t)B;
  d.lv = kolv_leverage(in.adjust);
  d.nc = in.nc;
  d.fixed_col = nullptr;
  d.row_col = nullptr;
  d.coef = nullptr;
  d.blocks = false;
  d.keep = 0;
  d.row_at = row_at;
  if (d.fixed) {
    int* order = (int*)R_alloc(B, sizeof(int));
    for (int i = 0; i < B; i++) order[i] = i;
    double* T = (double*)R_alloc(B, sizeof(double));
    hpr_fill(in, order, B, true, 1, T);
    FixedColumn* col = (FixedColumn*)R_alloc(B, sizeof(FixedColumn));
    for (int i = 0; i < B; i++) {
      col[i].thr = thr[i];
      col[i].row[0] = i;
      col[i].row[1] = alias[i];
      // i and alias[i] are table positions, while T is indexed by row. With row_at = {2, 0, 1} and
      // alias[0] = 1, column 0 holds T[2] and T[0].
      col[i].S[0] = T[at[i]];
      col[i].S[1] = T[at[alias[i]]];
    }
    d.fixed_col = col;
  } else {
    const int nc = in.nc;
    double* coef = (double*)R_alloc((size_t)B * (nc > 0 ? nc : 1), sizeof(double));
    // coef is laid out by position, nc entries together, unlike the column-major outcomes.
    for (int i = 0; i < B; i++)
      for (int j = 0; j < nc; j++)
        coef[(std::ptrdiff_t)i * nc + j] = kolv_coef(
            in.fraction[j], in.outcomes[at[i] + (std::ptrdiff_t)j * B],
            in.worstLoss[j]);
    RowColumn* col = (RowColumn*)R_alloc(B, sizeof(RowColumn));
    for (int i = 0; i < B; i++) {
      col[i].thr = thr[i];
      col[i].row[0] = i;
      col[i].row[1] = alias[i];
    }
    d.row_col = col;
    d.coef = coef;
  }
  return d;
}
