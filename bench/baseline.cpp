// Baseline for the benchmark: a plain, literal rendering of hpr, ghpr,
// objFun_optimalf and the path walk of prob_profit and probRD, with none of
// the library's shortcuts. Every path number is decoded digit by digit with
// pow and fmod, the fixed HPR table comes from one hpr call before the walk,
// and with the leverage multiplier active hpr is called for every path (a
// fresh result matrix, the object's elements converted on each call). The
// benchmark checks that the library returns exactly what this code returns
// and reports the library's speed as a ratio against it.
//
// Also here: the floor loop (nothing but the two dependent sums of
// prob_profit) and a monotonic clock for timing.
//
// Built by `make bench` with R CMD SHLIB, with the library's flags
// (-O2 -ffp-contract=off), so the arithmetic rounds the same way.
#include <cmath>
#include <ctime>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

// hpr(object, portfolio, order): HPR of every step of a row order.
static SEXP base_hpr(SEXP object, SEXP portfolio, SEXP order) {
  if (!Rf_inherits(object, "kolv")) Rf_error("not a 'kolv' object");
  SEXP outcomes = PROTECT(Rf_coerceVector(VECTOR_ELT(object, 0), REALSXP));
  SEXP fraction = PROTECT(Rf_coerceVector(VECTOR_ELT(object, 2), REALSXP));
  SEXP worstLoss = PROTECT(Rf_coerceVector(VECTOR_ELT(object, 3), REALSXP));
  SEXP adjust = PROTECT(Rf_coerceVector(VECTOR_ELT(object, 4), REALSXP));
  const int nc = Rf_ncols(outcomes);
  const int nr = Rf_nrows(outcomes);

  SEXP ord;
  if (Rf_isNull(order)) {
    ord = PROTECT(Rf_allocVector(INTSXP, nr));
    for (int k = 0; k < nr; k++) INTEGER(ord)[k] = k;
  } else {
    ord = PROTECT(Rf_coerceVector(order, INTSXP));
  }
  const int pf = Rf_asInteger(portfolio);
  const int n = Rf_nrows(ord);
  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, n, pf == 1 ? 1 : nc));

  const double* out = REAL(outcomes);
  const double* fr = REAL(fraction);
  const double* wl = REAL(worstLoss);
  const double* adj = REAL(adjust);
  const int* o = INTEGER(ord);
  double* res = REAL(result);

  const bool active = adj[0] != 0 || adj[1] != 0;
  double equity = 1.0;
  double mult = 1.0;
  for (int s = 0; s < n; s++) {
    if (equity <= 0) {
      if (pf == 1) {
        res[s] = 0;
      } else {
        for (int j = 0; j < nc; j++) res[s + j * n] = 0;
      }
      continue;
    }
    if (active) {
      const double x = (equity < adj[2] + 1) ? adj[0] : adj[1];
      mult = pow(1 / equity, 1 / (x + 1) - 1);
    }
    const int row = o[s];
    double sum = 0.0;
    for (int j = 0; j < nc; j++) {
      const double term = ((fr[j] * out[row + j * nr]) / (-wl[j])) * mult;
      if (pf != 1) res[s + j * n] = term + 1;
      sum = sum + term;
    }
    if (pf == 1) {
      const double v = 1 + sum;
      res[s] = v < 0 ? 0 : v;
    }
    equity = equity + sum * equity;
  }
  UNPROTECT(6);
  return result;
}

// ghpr(object): probability-weighted geometric mean of the combined HPRs.
static SEXP base_ghpr(SEXP object) {
  if (!Rf_inherits(object, "kolv")) Rf_error("not a 'kolv' object");
  SEXP prob = PROTECT(Rf_coerceVector(VECTOR_ELT(object, 1), REALSXP));
  SEXP h = PROTECT(base_hpr(object, Rf_ScalarLogical(1), R_NilValue));
  const int n = Rf_nrows(h);
  const double* hv = REAL(h);
  const double* pv = REAL(prob);
  double product = 1.0;
  double psum = 0.0;
  for (int i = 0; i < n; i++) {
    product = product * pow(hv[i], pv[i]);
    psum = psum + pv[i];
  }
  const double result = pow(product, 1 / psum);
  UNPROTECT(2);
  return Rf_ScalarReal(result);
}

extern "C" {

SEXP baseline_hpr(SEXP object, SEXP portfolio, SEXP order) {
  return base_hpr(object, portfolio, order);
}

SEXP baseline_ghpr(SEXP object) { return base_ghpr(object); }

SEXP baseline_objFun_optimalf(SEXP f, SEXP object, SEXP margin, SEXP equity,
                              SEXP constrFun, SEXP constrVal, SEXP env) {
  int nprot = 0;
  SEXP fraction = PROTECT(Rf_coerceVector(VECTOR_ELT(object, 2), REALSXP));
  SEXP worstLoss = PROTECT(Rf_coerceVector(VECTOR_ELT(object, 3), REALSXP));
  SEXP fd = PROTECT(Rf_coerceVector(f, REALSXP));
  nprot += 3;
  const R_xlen_t n = Rf_length(fd);
  for (R_xlen_t k = 0; k < n; k++) REAL(fraction)[k] = REAL(fd)[k];
  SEXP gv = PROTECT(base_ghpr(object));
  nprot++;
  const double g = Rf_asReal(gv);
  if (!(g > 1)) {
    UNPROTECT(nprot);
    return Rf_ScalarReal(R_PosInf);
  }
  double value = -g;
  if (!Rf_isNull(margin) && !Rf_isNull(equity)) {
    SEXP md = PROTECT(Rf_coerceVector(margin, REALSXP));
    nprot++;
    const double e = Rf_asReal(equity);
    double s = 0.0;
    for (R_xlen_t k = 0; k < n; k++)
      s = s + (REAL(fd)[k] * REAL(md)[k]) / (-REAL(worstLoss)[k]);
    if (s * e > e) value = R_PosInf;
  }
  if (!Rf_isNull(constrFun)) {
    if (!Rf_isFunction(constrFun)) Rf_error("constrFun is not a function");
    SEXP call = PROTECT(Rf_lang3(constrFun, object, R_DotsSymbol));
    SEXP cv = PROTECT(Rf_eval(call, env));
    nprot += 2;
    const double c = Rf_asReal(cv);
    const double lim = Rf_asReal(constrVal);
    if (c >= lim) value = R_PosInf;
  }
  UNPROTECT(nprot);
  return Rf_ScalarReal(value);
}

SEXP baseline_prob_profit(SEXP beg, SEXP end, SEXP object, SEXP horizon,
                          SEXP sample) {
  SEXP probElt = VECTOR_ELT(object, 1);
  SEXP prob = PROTECT(Rf_coerceVector(probElt, REALSXP));
  SEXP adjust = PROTECT(Rf_coerceVector(VECTOR_ELT(object, 4), REALSXP));
  const double b = Rf_asReal(beg);
  const double e = Rf_asReal(end);
  const double smp = Rf_asReal(sample);
  const int h = Rf_asInteger(horizon);

  SEXP result = PROTECT(Rf_allocVector(REALSXP, 2));
  const double base = (double)Rf_nrows(probElt);
  SEXP path = PROTECT(Rf_allocVector(INTSXP, h));
  int nprot = 4;
  const double* adj = REAL(adjust);
  const bool fixed = adj[0] == 0 && adj[1] == 0;
  SEXP table = R_NilValue;
  if (fixed) {
    table = PROTECT(base_hpr(object, Rf_ScalarLogical(1), R_NilValue));
    nprot++;
  }

  const double target = adj[2] + 1;
  double hit = 0.0;
  double total = 0.0;
  const double* pr = REAL(prob);
  int* p = INTEGER(path);

  const bool sampling = smp > 0;
  if (sampling) GetRNGstate();
  int counter = (int)(b - 1);
  while ((double)counter <= e - 1) {
    if (counter % 10000 == 999) R_CheckUserInterrupt();
    const double x = sampling ? unif_rand() * (smp - 1) : (double)counter;
    for (int m = h - 1; m >= 0; m--)
      p[m] = (int)trunc(fmod(x / pow(base, m), base));

    double P = 1.0;
    for (int m = h - 1; m >= 0; m--) P = P * pr[p[m]];

    double G = 1.0;
    if (fixed) {
      const double* t = REAL(table);
      for (int m = 0; m < h; m++) G = G * t[p[m]];
    } else {
      SEXP steps = PROTECT(base_hpr(object, Rf_ScalarLogical(1), path));
      const double* s = REAL(steps);
      for (int m = 0; m < h; m++) G = G * s[m];
      UNPROTECT(1);
    }

    if (G >= target) hit = hit + P;
    total = total + P;
    counter = counter + 1;
  }
  if (sampling) PutRNGstate();

  REAL(result)[0] = hit;
  REAL(result)[1] = total;
  UNPROTECT(nprot);
  return result;
}

SEXP baseline_probRD(SEXP beg, SEXP end, SEXP lossLevel, SEXP object,
                     SEXP horizon, SEXP sample, SEXP fromStart) {
  SEXP probElt = VECTOR_ELT(object, 1);
  SEXP prob = PROTECT(Rf_coerceVector(probElt, REALSXP));
  SEXP adjust = PROTECT(Rf_coerceVector(VECTOR_ELT(object, 4), REALSXP));
  const double b = Rf_asReal(beg);
  const double e = Rf_asReal(end);
  const double smp = Rf_asReal(sample);
  const double lfloor = 1 - Rf_asReal(lossLevel);
  const int h = Rf_asInteger(horizon);
  const int fs = Rf_asInteger(fromStart);

  SEXP fail = PROTECT(Rf_allocVector(REALSXP, h));
  SEXP sum = PROTECT(Rf_allocVector(REALSXP, h));
  double* fv = REAL(fail);
  double* sv = REAL(sum);
  for (int k = 0; k < h; k++) {
    fv[k] = 0;
    sv[k] = 0;
  }
  const double base = (double)Rf_nrows(probElt);
  SEXP path = PROTECT(Rf_allocVector(INTSXP, h));
  int nprot = 5;
  const double* adj = REAL(adjust);
  const bool fixed = adj[0] == 0 && adj[1] == 0;
  SEXP table = R_NilValue;
  if (fixed) {
    table = PROTECT(base_hpr(object, Rf_ScalarLogical(1), R_NilValue));
    nprot++;
  }
  double* prefix = (double*)R_alloc(h > 0 ? h : 1, sizeof(double));
  const double* pr = REAL(prob);
  int* p = INTEGER(path);

  const bool sampling = smp > 0;
  if (sampling) GetRNGstate();
  int counter = (int)(b - 1);
  while ((double)counter <= e - 1) {
    if (counter % 10000 == 999) R_CheckUserInterrupt();
    const double x = sampling ? unif_rand() * (smp - 1) : (double)counter;
    for (int m = h - 1; m >= 0; m--)
      p[m] = (int)trunc(fmod(x / pow(base, m), base));

    if (h > 0) {
      prefix[0] = pr[p[0]];
      for (int m = 1; m < h; m++) prefix[m] = prefix[m - 1] * pr[p[m]];
    }

    // S[m]: the table entry of the step's row, or entry m of this path's
    // own hpr result.
    const double* s = nullptr;
    if (!fixed) {
      SEXP steps = PROTECT(base_hpr(object, Rf_ScalarLogical(1), path));
      s = REAL(steps);
    }
    const double* t = fixed ? REAL(table) : nullptr;
    auto S = [&](int m) { return fixed ? t[p[m]] : s[m]; };

    if (h > 0) {
      int failAt = -1;
      double v = S(0);
      if (lfloor >= v) {
        failAt = 0;
      } else {
        for (int m = 1; m < h; m++) {
          if (fs == 0 && v > 1) v = 1;
          v = v * S(m);
          if (lfloor >= v) {
            failAt = m;
            break;
          }
        }
      }
      if (failAt >= 0)
        for (int k = failAt; k < h; k++) fv[k] = fv[k] + prefix[k];
      for (int k = 0; k < h; k++) sv[k] = sv[k] + prefix[k];
    }
    if (!fixed) UNPROTECT(1);
    counter = counter + 1;
  }
  if (sampling) PutRNGstate();

  const char* names[] = {"fail", "sum", ""};
  SEXP list = PROTECT(Rf_mkNamed(VECSXP, names));
  nprot++;
  SET_VECTOR_ELT(list, 0, fail);
  SET_VECTOR_ELT(list, 1, sum);
  UNPROTECT(nprot);
  return list;
}

// The floor: for n paths, nothing but the two dependent sums of
// prob_profit, with the path probability and final equity of each path read
// from the arrays p and g (cycled by the path index). The sums are returned
// so that the loop cannot be dropped; strict floating-point order keeps the
// compiler from splitting or vectorising them.
SEXP baseline_floor(SEXP p, SEXP g, SEXP target, SEXP n) {
  const double* pv = REAL(p);
  const double* gv = REAL(g);
  const long long len = Rf_xlength(p);
  const double t = Rf_asReal(target);
  const long long count = (long long)Rf_asReal(n);
  double hit = 0.0;
  double total = 0.0;
  long long i = 0;
  while (i < count) {
    const long long stop = (count - i < len) ? count - i : len;
    for (long long k = 0; k < stop; k++) {
      hit += (gv[k] >= t) ? pv[k] : 0.0;
      total += pv[k];
    }
    i += stop;
  }
  SEXP result = PROTECT(Rf_allocVector(REALSXP, 2));
  REAL(result)[0] = hit;
  REAL(result)[1] = total;
  UNPROTECT(1);
  return result;
}

// Seconds on a monotonic clock.
SEXP baseline_now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Rf_ScalarReal((double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec);
}

}  // extern "C"
