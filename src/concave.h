// What the units of the concave solver share (concave_solve.cpp has its
// method): the problem, the scratch of a solve, and the phases that the
// iterations call: the model step on the working set (concave_model.cpp)
// and the closing test of the optimality conditions (concave_kkt.cpp);
// the updates of the Cholesky factor of the free block and the products
// with Q are in concave_factor.h. Plain arrays only: no R API.
#ifndef KOLV_CONCAVE_H
#define KOLV_CONCAVE_H

#include "kolv.h"

namespace kolv_concave {

constexpr double kEps = 2.220446049250313e-16;

struct Problem {
  const double* z;   // N x n, column-major
  const double* p;   // N
  const double* gz;  // M x n guard rows
  const double* lo;
  const double* up;
  const double* a;  // NULL without the margin limit
  R_xlen_t N, n, M;
  double floor;
};

// The scratch of the whole solve, carved out of one R_alloc block.
struct Work {
  double *h, *w, *w2, *zd, *hc;           // N each
  double *g, *scale, *fn, *d, *r, *s, *u;  // n each
  double *bup, *blo;                      // n each: room to the bounds
  double *Qm, *L;                         // n x n each
  double *V;                              // n x kmax
  double *gb, *cd;                        // nc (general limits): room, c . d
  double *S, *rhs, *mu;                   // kmax x kmax, kmax, kmax
  int* state;      // n: 0 free, 1 held at upper, -1 held at lower, 2 fixed
  R_xlen_t* F;     // n: the free components in the factor's order
  R_xlen_t* E;     // kmax: the general limits in the working set
  R_xlen_t nF, nE, kmax;
  double ridge;
  bool fresh;  // g, scale, w and w2 are those of the current f
};

// Number of general limits: the margin (index 0, unused without `a`) and
// the guard rows (1..M).
inline R_xlen_t general_count(const Problem& P) { return 1 + P.M; }

// Entry j of general limit e's normal (c . d <= room).
inline double gnormal(const Problem& P, R_xlen_t e, R_xlen_t j) {
  if (e == 0) return P.a[j];
  return -P.gz[(e - 1) + j * P.M];
}

// The model step: maximises g . d - d'Qd/2 over the limits around f (room
// in bup, blo and gb), from d = 0 with the components held as W.state
// says and no general limit in the working set. Leaves d. False when a
// system was singular.
bool model_step(const Problem& P, Work& W);

// The optimality (KKT) conditions at f, from their definition, apart from
// the iterations: with the gradient g of G, each component's scale
// (sum_i p_i |z_ij| / h_i) and what rounding in the HPRs may move g by, a
// component strictly inside its bounds has g_j equal to the pull of the
// active general limits (multipliers at least 0, by least squares on the
// free components), one on its upper bound a g_j at least that, one on
// its lower bound at most that, each within tol of its scale. Returns 0
// when they hold; 1 an HPR is not positive, 2 a guard row's, 3 a
// multiplier is negative, 4 a gradient is out of tolerance (component in
// *which).
int kkt_check(const Problem& P, const double* f, double tol, Work& W, R_xlen_t* which);

}  // namespace kolv_concave

#endif
