// The failure bound of probRD's runs whose paths share their later steps:
// the search that replaces following each path through those steps by one
// comparison of its v, exactly equivalent (failure.h gives the rule).
#ifndef KOLV_FAIL_BOUND_H
#define KOLV_FAIL_BOUND_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "failure.h"

// The guess: the level divided by S[0], S[1], ... in turn, the largest of
// the quotients up to S[j]; carried on from step q0 with x the quotient
// and guess the largest after steps 0..q0-1 (level and -Inf for q0 = 0).
inline void kolv_fail_bound_guess(const double* S, int q0, int j, double* x,
                                  double* guess) {
  for (int q = q0; q <= j; q++) {
    *x = *x / S[q];
    *guess = std::max(*guess, *x);
  }
}

template <bool FROM_START>
double kolv_fail_bound_from(const double* S, int j, double guess, double level,
                            int H);

// With shared step HPRs that are all finite and >= 0, carrying v through
// steps k..k+j is nondecreasing in v (capping, and multiplying by the
// same number >= 0, both are), for v finite and >= 0. The v that fail by
// step k+j, at any of its steps, are then exactly those up to a bound:
// the largest double whose carried v is at or below the fail level at some
// step up to k+j (-Inf when none does, +Inf when every finite one does).
// The doubles >= 0 are in the order of their bit patterns, so the bound
// is searched among those: from a guess (the level divided by the step
// HPRs) in growing strides, then by bisection.
template <bool FROM_START>
double kolv_fail_bound(const double* S, int j, double level, int H) {
  double x = level, guess = -INFINITY;
  kolv_fail_bound_guess(S, 0, j, &x, &guess);
  return kolv_fail_bound_from<FROM_START>(S, j, guess, level, H);
}

// kolv_fail_bound from its guess.
template <bool FROM_START>
double kolv_fail_bound_from(const double* S, int j, double guess, double level,
                            int H) {
  auto fails = [&](double v) {
    int failed = H;
    for (int q = 0; q <= j && failed == H; q++)
      failed = kolv_fail_step<FROM_START>(v, failed, level, H, q, S[q]);
    return failed < H;
  };
  auto bits = [](double v) {
    uint64_t b;
    __builtin_memcpy(&b, &v, sizeof b);
    return b;
  };
  auto value = [](uint64_t b) {
    double v;
    __builtin_memcpy(&v, &b, sizeof v);
    return v;
  };
  const double big = std::numeric_limits<double>::max();
  // Mostly the guess is the bound itself: it fails and the next double
  // does not.
  if (guess > 0 && guess < big && fails(guess) &&
      !fails(value(bits(guess) + 1)))
    return guess;
  if (!fails(0.0)) return -INFINITY;
  if (fails(big)) return INFINITY;
  uint64_t lo = 0, hi = bits(big);  // fails(lo), !fails(hi)
  if (guess > 0 && guess < big) {
    const uint64_t g = bits(guess);
    if (fails(guess)) {
      lo = g;
      for (uint64_t step = 1; step < hi - g; step *= 2) {
        if (!fails(value(g + step))) {
          hi = g + step;
          break;
        }
        lo = g + step;
      }
    } else {
      hi = g;
      for (uint64_t step = 1; step < g; step *= 2) {
        if (fails(value(g - step))) {
          lo = g - step;
          break;
        }
        hi = g - step;
      }
    }
  }
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (fails(value(mid)))
      lo = mid;
    else
      hi = mid;
  }
  return value(lo);
}

#endif
