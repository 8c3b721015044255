// kolv_refits: many growth optima of one table, each on the rows that a
// column of row weights picks out (resample() and walk_forward() call it,
// internally). A refit is the portfolio kolv() would make from the rows of
// positive weight alone: probabilities the weights over their sum, worst
// losses the rows' own lowest outcome for the components whose worst loss
// is their lowest outcome (`own`), the given worst loss for the others.
// Its optimum comes from the concave solver (concave_solve_run, on scratch
// allocated once for all refits) from the start the fit itself takes: 0,
// clamped to the bounds.
//
// Arguments: outcomes (N x n doubles), prob (N, the table's
// probabilities), weights (N x m doubles or integer counts, a column per
// refit), worst (n), own (n logicals), bounds (list(lower, upper, emargin
// or NULL)), scales (the multiples of each refit's fractions whose
// in-sample growth is wanted), control (the solver's: maxit, reltol and
// optionally its floor and an optimality tolerance, which goes unused:
// the refits skip the solver's closing optimality test).
//
// Returns list(f, worst, growth, out_of_bag, status, code): the refits'
// fractions on their own scale and their worst losses (m x n each); the
// geometric mean HPR on their own rows at each scale times the fractions
// (m x length(scales)); the geometric mean HPR, at the fractions on the
// table's scale (f / |worst| * |the table's worst|), of the rows of weight
// 0 and probability above 0 (NA when there are none); status 0 for a
// refit made, j (1-based) when component j has no loss among the refit's
// rows, -1 when the start has an HPR at or below 0 or breaks the margin
// limit (the caller refits those another way), -2 for a column without a
// row of positive weight; the solver's code (0 converged).
#include "kolv.h"

#include <climits>
#ifdef __SSE2__
#include <emmintrin.h>
#endif


namespace {

struct Table {
  const double* x;     // N x n outcomes
  const double* prob;  // N
  const double* w;     // n worst losses of the table
  const int* own;      // n
  R_xlen_t N, n;
};

// The rows of positive weight in column `wt` (their indices into rows,
// their count returned), the refit's worst losses wr and, when none is
// missing, its scaled table z (rows x n) and probabilities p. Returns the
// status: 0, j for a component without a loss, -2 without rows.
int gather(const Table& T, const double* wt, R_xlen_t* rows, R_xlen_t* count, double* wr) {
  // Without a branch: the weights fall at random.
  R_xlen_t k = 0;
  for (R_xlen_t i = 0; i < T.N; i++) {
    rows[k] = i;
    k += wt[i] > 0;
  }
  *count = k;
  if (k == 0) return -2;
  for (R_xlen_t j = 0; j < T.n; j++) {
    if (!T.own[j]) {
      wr[j] = T.w[j];
      continue;
    }
    const double* col = T.x + j * T.N;
    double low = col[rows[0]];
    for (R_xlen_t r = 1; r < k; r++) low = std::min(low, col[rows[r]]);
    if (!(low < 0)) return (int)j + 1;
    wr[j] = low;
  }
  return 0;
}

// x[i] / d for each of the k entries of x, in place (two at a time where
// the processor has SSE2: each quotient correctly rounded all the same).
void divide_by(double* x, R_xlen_t k, double d) {
  R_xlen_t i = 0;
#ifdef __SSE2__
  const __m128d dd = _mm_set1_pd(d);
  for (; i + 2 <= k; i += 2) _mm_storeu_pd(x + i, _mm_div_pd(_mm_loadu_pd(x + i), dd));
#endif
  for (; i < k; i++) x[i] = x[i] / d;
}

// R's sum() of doubles: accumulated in long double, in order.
double r_sum(const double* x, R_xlen_t k) {
  long double s = 0.0;
  for (R_xlen_t i = 0; i < k; i++) s += x[i];
  return (double)s;
}

// The refit's scaled table z, its probabilities as kolv() stores them (kp:
// the weights as they are when they sum to 1 within 1e-12, otherwise
// scaled by the largest, then by their sum), the solver's share of each
// (p: kp over its sum) and, with the margin limit em, its margin per unit
// of fraction a: the same bits as optimal_f() on kolv() of the rows.
void fill_problem(const Table& T, const double* wt, const R_xlen_t* rows, R_xlen_t k,
                  const double* wr, const double* em, double* z, double* kp, double* p,
                  double* a) {
  if (em)
    for (R_xlen_t j = 0; j < T.n; j++) a[j] = em[j] / -wr[j];
  for (R_xlen_t r = 0; r < k; r++) kp[r] = wt[rows[r]];
  if (!(std::fabs(r_sum(kp, k) - 1) <= 1e-12)) {
    double big = kp[0];
    for (R_xlen_t r = 1; r < k; r++) big = std::max(big, kp[r]);
    for (R_xlen_t r = 0; r < k; r++) kp[r] = kp[r] / big;
    const double total = r_sum(kp, k);
    for (R_xlen_t r = 0; r < k; r++) kp[r] = kp[r] / total;
  }
  const double total = r_sum(kp, k);
  for (R_xlen_t r = 0; r < k; r++) p[r] = kp[r] / total;
  for (R_xlen_t j = 0; j < T.n; j++) {
    const double* col = T.x + j * T.N;
    double* zj = z + j * k;
    for (R_xlen_t r = 0; r < k; r++) zj[r] = col[rows[r]];
    divide_by(zj, k, -wr[j]);
  }
}

// The start 0 clamped to the bounds, as the fit itself starts, and
// whether every HPR is positive there within the margin limit.
bool start_at(const double* z, R_xlen_t k, R_xlen_t n, const double* lo, const double* up,
              const double* a, double* s) {
  double used = 0.0;
  for (R_xlen_t j = 0; j < n; j++) {
    s[j] = std::min(std::max(0.0, lo[j]), up[j]);
    if (a) used += a[j] * s[j];
  }
  if (a && !(used <= 1)) return false;
  for (R_xlen_t r = 0; r < k; r++) {
    double h = 1.0;
    for (R_xlen_t j = 0; j < n; j++) h += z[r + j * k] * s[j];
    if (!(h > 0)) return false;
  }
  return true;
}

// The margin limit as the engine tests it, sum(f * m / -w) <= 1: rounding
// may leave the solver's sum a few units in the last place above 1.
void keep_margin(double* f, R_xlen_t n, const double* em, const double* wr, const double* a,
                 const double* lo, const double* up) {
  double aa = 0.0;
  for (R_xlen_t j = 0; j < n; j++) aa += a[j] * a[j];
  for (int k = 1; k <= 20; k++) {
    double s = 0.0;
    for (R_xlen_t j = 0; j < n; j++) s = s + (f[j] * em[j]) / (-wr[j]);
    if (s <= 1) break;
    const double step = s - 1 + std::ldexp(1.0, -52) * k;
    for (R_xlen_t j = 0; j < n; j++)
      f[j] = std::min(std::max(f[j] - step * a[j] / aa, lo[j]), up[j]);
  }
}

// The geometric mean HPR of the rows `rows` (k of them) in their order, at
// fractions f with worst losses w and row weights p (indexed by row when
// `by_row`, by position otherwise), in the engine's order of operations:
// a row after ruin yields 0.
double growth(const Table& T, const R_xlen_t* rows, R_xlen_t k, const double* f,
              const double* w, const double* p, bool by_row, double* h, double* q) {
  double equity = 1.0;
  for (R_xlen_t r = 0; r < k; r++) {
    const R_xlen_t i = rows[r];
    q[r] = by_row ? p[i] : p[r];
    if (equity <= 0) {
      h[r] = 0;
      continue;
    }
    double sum = 0.0;
    for (R_xlen_t j = 0; j < T.n; j++) sum = sum + kolv_coef(f[j], T.x[i + j * T.N], w[j]);
    h[r] = kolv_step_end(sum, equity);
  }
  return ghpr_of(h, q, k);
}

// The results of refit c (of out.m): its fractions f and worst losses wr,
// its growth on its own rows at each scale, and its growth out of bag.
struct Results {
  double *F, *W, *Gr, *O;
  R_xlen_t m;
};
struct RecordScratch {
  double *fs, *fp, *h, *q;
  R_xlen_t* unseen;
};

void record(const Table& T, const double* wt, const R_xlen_t* rows, R_xlen_t k,
            const double* f, const double* wr, const double* p, const double* sc,
            R_xlen_t ns, R_xlen_t c, const Results& out, const RecordScratch& S) {
  const R_xlen_t n = T.n, m = out.m;
  for (R_xlen_t j = 0; j < n; j++) {
    out.F[c + j * m] = f[j];
    out.W[c + j * m] = wr[j];
  }
  for (R_xlen_t s = 0; s < ns; s++) {
    for (R_xlen_t j = 0; j < n; j++) S.fs[j] = sc[s] * f[j];
    out.Gr[c + s * m] = growth(T, rows, k, S.fs, wr, p, false, S.h, S.q);
  }
  R_xlen_t u = 0;
  for (R_xlen_t i = 0; i < T.N; i++) {
    S.unseen[u] = i;
    u += !(wt[i] > 0) && T.prob[i] > 0;
  }
  if (u > 0) {
    for (R_xlen_t j = 0; j < n; j++) S.fp[j] = f[j] / std::fabs(wr[j]) * std::fabs(T.w[j]);
    out.O[c] = growth(T, S.unseen, u, S.fp, T.w, T.prob, true, S.h, S.q);
  }
}

}  // namespace

SEXP kolv_refits(SEXP outcomes, SEXP prob, SEXP weights, SEXP worst, SEXP own,
                 SEXP bounds, SEXP scales, SEXP control) {
  if (!Rf_isReal(outcomes) || !Rf_isMatrix(outcomes) || !Rf_isReal(prob) ||
      !(Rf_isReal(weights) || Rf_isInteger(weights)) || !Rf_isMatrix(weights) ||
      !Rf_isReal(worst) ||
      !Rf_isLogical(own) || !Rf_isNewList(bounds) || Rf_xlength(bounds) != 3 ||
      !Rf_isReal(scales) || !Rf_isReal(control) || Rf_xlength(control) < 2 ||
      Rf_xlength(control) > 4)
    Rf_error("kolv_refits needs double matrices and vectors");
  Table T;
  T.N = Rf_nrows(outcomes);
  T.n = Rf_ncols(outcomes);
  const R_xlen_t m = Rf_ncols(weights), ns = Rf_xlength(scales);
  SEXP lower = VECTOR_ELT(bounds, 0), upper = VECTOR_ELT(bounds, 1),
       emargin = VECTOR_ELT(bounds, 2);
  if (T.n < 1 || T.N < 1 || Rf_xlength(prob) != T.N || Rf_nrows(weights) != T.N ||
      Rf_xlength(worst) != T.n || Rf_xlength(own) != T.n || !Rf_isReal(lower) ||
      !Rf_isReal(upper) || Rf_xlength(lower) != T.n || Rf_xlength(upper) != T.n ||
      !(Rf_isNull(emargin) || (Rf_isReal(emargin) && Rf_xlength(emargin) == T.n)) ||
      T.n > 10000 || m > INT_MAX)
    Rf_error("kolv_refits: the sizes do not agree");
  T.x = REAL(outcomes);
  T.prob = REAL(prob);
  T.w = REAL(worst);
  T.own = LOGICAL(own);
  // Integer weights (counts) are read a column at a time into wcol.
  const double* wts = Rf_isReal(weights) ? REAL(weights) : NULL;
  const int* counts = Rf_isInteger(weights) ? INTEGER(weights) : NULL;
  double* wcol = counts ? (double*)R_alloc(T.N, sizeof(double)) : NULL;
  const double* lo = REAL(lower);
  const double* up = REAL(upper);
  const double* em = Rf_isNull(emargin) ? NULL : REAL(emargin);
  const double* sc = REAL(scales);
  const R_xlen_t N = T.N, n = T.n;

  int nprot = 0;
  static const char* names[] = {"f", "worst", "growth", "out_of_bag", "status", "code", ""};
  SEXP res = PROTECT(Rf_mkNamed(VECSXP, names));
  nprot++;
  SEXP f_out = Rf_allocMatrix(REALSXP, (int)m, (int)n);
  SET_VECTOR_ELT(res, 0, f_out);
  SEXP w_out = Rf_allocMatrix(REALSXP, (int)m, (int)n);
  SET_VECTOR_ELT(res, 1, w_out);
  SEXP g_out = Rf_allocMatrix(REALSXP, (int)m, (int)ns);
  SET_VECTOR_ELT(res, 2, g_out);
  SEXP o_out = Rf_allocVector(REALSXP, m);
  SET_VECTOR_ELT(res, 3, o_out);
  SEXP s_out = Rf_allocVector(INTSXP, m);
  SET_VECTOR_ELT(res, 4, s_out);
  SEXP c_out = Rf_allocVector(INTSXP, m);
  SET_VECTOR_ELT(res, 5, c_out);
  // The solver's settings, as kolv_concave_solve reads them (the refits
  // use no closing optimality test: only the solver's fractions and code).
  const double* cv = REAL(control);
  const R_xlen_t nctl = Rf_xlength(control);
  const int maxit = cv[0] >= 1 && cv[0] <= 1e8 ? (int)cv[0] : 100;
  const double reltol = cv[1];
  const double guard_floor = nctl >= 3 ? cv[2] : 0.0;
  double* F = REAL(f_out);
  double* W = REAL(w_out);
  double* Gr = REAL(g_out);
  double* O = REAL(o_out);
  int* St = INTEGER(s_out);
  int* Co = INTEGER(c_out);
  for (R_xlen_t k = 0; k < m * n; k++) F[k] = W[k] = NA_REAL;
  for (R_xlen_t k = 0; k < m * ns; k++) Gr[k] = NA_REAL;
  for (R_xlen_t k = 0; k < m; k++) {
    O[k] = NA_REAL;
    St[k] = 0;
    Co[k] = NA_INTEGER;
  }
  R_xlen_t* rows = (R_xlen_t*)R_alloc(N, sizeof(R_xlen_t));
  double* wr = (double*)R_alloc(n, sizeof(double));
  double* f = (double*)R_alloc(n, sizeof(double));
  double* kp = (double*)R_alloc(N, sizeof(double));
  const Results out = {F, W, Gr, O, m};
  RecordScratch S;
  S.unseen = (R_xlen_t*)R_alloc(N, sizeof(R_xlen_t));
  S.fs = (double*)R_alloc(n, sizeof(double));
  S.fp = (double*)R_alloc(n, sizeof(double));
  S.h = (double*)R_alloc(N, sizeof(double));
  S.q = (double*)R_alloc(N, sizeof(double));
  // The solver's problem and scratch, for the largest refit.
  double* z = (double*)R_alloc(N * n, sizeof(double));
  double* p = (double*)R_alloc(N, sizeof(double));
  double* a = em ? (double*)R_alloc(n, sizeof(double)) : NULL;
  double* work = (double*)R_alloc(concave_scratch(N, n, 0), sizeof(double));
  int* ints = (int*)R_alloc(n, sizeof(int));
  R_xlen_t* idx = (R_xlen_t*)R_alloc(2 * n, sizeof(R_xlen_t));

  for (R_xlen_t c = 0; c < m; c++) {
    if (c % 64 == 63) R_CheckUserInterrupt();
    const double* wt = wts ? wts + c * N : wcol;
    if (counts)
      for (R_xlen_t i = 0; i < N; i++)
        wcol[i] = counts[i + c * N] == NA_INTEGER ? 0.0 : (double)counts[i + c * N];
    R_xlen_t k = 0;
    const int status = gather(T, wt, rows, &k, wr);
    St[c] = status;
    if (status != 0) continue;
    fill_problem(T, wt, rows, k, wr, em, z, kp, p, a);
    if (!start_at(z, k, n, lo, up, a, f)) {
      St[c] = -1;
      continue;
    }
    const ConcaveResult sol = concave_solve_run(z, p, k, n, z, 0, lo, up, a, guard_floor, maxit,
                                                reltol, -1, f, work, ints, idx, NULL);
    Co[c] = sol.code;
    if (em) keep_margin(f, n, em, wr, a, lo, up);
    record(T, wt, rows, k, f, wr, kp, sc, ns, c, out, S);
  }
  UNPROTECT(nprot);
  return res;
}
