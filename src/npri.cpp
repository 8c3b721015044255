// nPri: decodes an index into a tuple with repetition or a permutation.
//
// nPri(n, r, i, replace) reads the first entry of each argument, converting
// n and r to integers, i to a double and replace to logical only when they
// are stored as another type. A non-zero replace (TRUE, and also NA) selects
// the tuple: the digits of i in base n over r positions, most significant
// first. replace = FALSE selects the permutation of all n items whose first
// r entries are the i-th arrangement of r out of n items in lexicographic
// order, the other items following in ascending order; for r >= n - 1 it is
// the i-th permutation. Everything is numbered from 0.
//
// Choices for arguments outside that domain (valid input is not affected):
//  - An argument with no entries is an error ("i has no entries").
//  - n NA or negative is an error in both forms ("n is -2; it must be 0 or
//    more", "n is NA; it must be 0 or more"), and so is r NA. A negative r
//    is an error for the tuple ("r is -1; it must be 0 or more"); for the
//    permutation it only enters the scale factor (n - r)!.
//  - The permutation of n = 0 items is the empty integer vector.
//  - A digit is truncated toward zero; one that is NaN or outside the int
//    range becomes NA, tested explicitly rather than by a cast.
//  - The permutation of an index that is NA, NaN or infinite, or that
//    becomes so when scaled by (n - r)! (which overflows the doubles once
//    n - r is 171 or more; 0 times infinity is NaN), has NA in every entry.
//    Every other index is finite, so every digit is a finite integer in
//    2 - (n - q) .. n - q and every entry stays within 1 - n .. n, clear of
//    the int limits. The insertion step only compares and adds; it never
//    uses a digit as an index, so no digit value can reach outside the
//    arrays.
//  - The digits of a finite index are all 1 before its last 171 positions
//    (there the index has been divided by 171! or more, which exceeds the
//    largest double, so it is below 1 in magnitude). The insertion for that
//    leading run of 1s is done in closed form, which gives the same entries
//    as inserting them one by one but costs O(n) instead of O(n^2): the
//    permutation of a billion items takes under a minute (or fails in R's
//    allocator) rather than running for years.
#include "kolv.h"

// A truncated digit as an int; NaN and values outside the int range give
// NA (the int minimum). NaN fails both comparisons.
static int digit_to_int(double t) {
  if (t > -2147483649.0 && t < 2147483648.0) return (int)t;
  return NA_INTEGER;
}

// The r digits of i in base n, most significant first: entry r-1-k is
// trunc(fmod(i / n^k, n)).
static void tuple_digits(int n, int r, double i, int* out) {
  const double base = n;
  for (int k = 0; k < r; k++) {
    const double scaled = i / std::pow(base, (double)k);
    out[r - 1 - k] = digit_to_int(std::trunc(std::fmod(scaled, base)));
  }
}

// i * (n - r)! for r < n - 1, the factorial formed as 1 * 2 * ... * (n - r);
// i unchanged otherwise. Once the product is infinite it stays infinite, so
// the loop stops there (n - r can be as large as 2^32 for a negative r).
static double scale_index(int n, int r, double i) {
  if (!(r < n - 1)) return i;
  const long long top = (long long)n - (long long)r;
  double f = 1.0;
  for (long long k = 1; k <= top; k++) {
    f = f * (double)k;
    if (std::isinf(f)) break;
  }
  return i * f;
}

// Lehmer digits: for k = 1..n, d[n-k] = trunc(fmod(i, k)) + 1, then i = i / k
// without truncation.
static void lehmer_digits(int n, double i, int* d) {
  for (long long k = 1; k <= n; k++) {
    const double kd = (double)k;
    d[n - k] = digit_to_int(std::trunc(std::fmod(i, kd)) + 1);
    i = i / kd;
  }
}

// From the digits to the 0-based permutation. Starting from out[n-1] = 1,
// for idx = n-2 down to 0: out[idx] = d[idx], and every later entry that is
// greater than or equal to it goes up by 1; at the end every entry goes down
// by 1. For the leading run d[0..m-1] of 1s, each of those m insertions
// raises every later entry that is at least 1 (the ones below 1 never reach
// 1 there), and the entry at q < m is raised by the q insertions before it:
// so the entries from m on that are at least 1 gain m, and entry q is q + 1.
static void insert_digits(int n, const int* d, int* out) {
  out[n - 1] = 1;
  int m = 0;
  while (m < n - 1 && d[m] == 1) m++;
  for (int idx = n - 2; idx >= m; idx--) {
    const int v = d[idx];
    out[idx] = v;
    for (int p = idx + 1; p < n; p++)
      if (out[p] >= v) out[p]++;
  }
  for (int p = m; p < n; p++) {
    if (out[p] >= 1) out[p] += m;
    out[p] -= 1;
  }
  for (int q = 0; q < m; q++) out[q] = q;
}

// The permutation of n >= 1 items for index i, using n ints of scratch.
static void permutation(int n, int r, double i, int* scratch, int* out) {
  i = scale_index(n, r, i);
  if (!std::isfinite(i)) {
    for (int p = 0; p < n; p++) out[p] = NA_INTEGER;
    return;
  }
  lehmer_digits(n, i, scratch);
  insert_digits(n, scratch, out);
}

// x itself when it is stored as `type`, otherwise its converted copy,
// protected and counted; raises an error when it has no entries.
static SEXP argument(SEXP x, SEXPTYPE type, const char* name, int* nprot) {
  if (TYPEOF(x) != type) {
    x = PROTECT(Rf_coerceVector(x, type));
    ++*nprot;
  }
  if (Rf_xlength(x) == 0) Rf_error("%s has no entries", name);
  return x;
}

static void check_count(int v, const char* name) {
  if (v == NA_INTEGER) Rf_error("%s is NA; it must be 0 or more", name);
  if (v < 0) Rf_error("%s is %d; it must be 0 or more", name, v);
}

SEXP nPri(SEXP n, SEXP r, SEXP i, SEXP replace) {
  int nprot = 0;
  const int nv = INTEGER(argument(n, INTSXP, "n", &nprot))[0];
  const int rv = INTEGER(argument(r, INTSXP, "r", &nprot))[0];
  const double iv = REAL(argument(i, REALSXP, "i", &nprot))[0];
  const bool with_repetition =
      LOGICAL(argument(replace, LGLSXP, "replace", &nprot))[0] != 0;
  check_count(nv, "n");
  if (with_repetition)
    check_count(rv, "r");
  else if (rv == NA_INTEGER)
    Rf_error("r is NA; it must be a whole number");

  SEXP result;
  if (with_repetition) {
    result = PROTECT(Rf_allocVector(INTSXP, rv));
    nprot++;
    tuple_digits(nv, rv, iv, INTEGER(result));
  } else {
    result = PROTECT(Rf_allocVector(INTSXP, nv));
    nprot++;
    if (nv > 0) {
      int* scratch = (int*)R_alloc((size_t)nv, sizeof(int));
      permutation(nv, rv, iv, scratch, INTEGER(result));
    }
  }
  UNPROTECT(nprot);
  return result;
}
