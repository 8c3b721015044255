// Two-double lanes for the evaluators' kernels, and the one helper that
// turns a run's step counts into the compile-time shapes of its kernel.
//
// Every lane operation acts lane by lane with the same IEEE arithmetic as
// the scalar code, so a kernel that holds two paths in the two lanes gives
// the bits of taking the paths one after the other.
#ifndef KOLV_LANES_H
#define KOLV_LANES_H

#include <cstdint>
#include <type_traits>
#include <utility>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

typedef double kolv_v2d __attribute__((vector_size(16)));
typedef long long kolv_v2i __attribute__((vector_size(16)));

// Lane masks (all bits set or clear, held as doubles) and what is done
// with them. Written with the SSE2 operations where there are some: the
// compiler would otherwise move the lanes through integer registers.
#ifdef __SSE2__
inline kolv_v2d kolv_lt(kolv_v2d a, kolv_v2d b) {
  return (kolv_v2d)_mm_cmplt_pd((__m128d)a, (__m128d)b);
}
inline kolv_v2d kolv_le(kolv_v2d a, kolv_v2d b) {
  return (kolv_v2d)_mm_cmple_pd((__m128d)a, (__m128d)b);
}
inline kolv_v2d kolv_and(kolv_v2d m, kolv_v2d x) {
  return (kolv_v2d)_mm_and_pd((__m128d)m, (__m128d)x);
}
inline kolv_v2d kolv_or(kolv_v2d a, kolv_v2d b) {
  return (kolv_v2d)_mm_or_pd((__m128d)a, (__m128d)b);
}
// x where the mask m is clear, +0.0 where it is set.
inline kolv_v2d kolv_andnot(kolv_v2d m, kolv_v2d x) {
  return (kolv_v2d)_mm_andnot_pd((__m128d)m, (__m128d)x);
}
// a < b ? a : b, lane by lane: a NaN in b comes through.
inline kolv_v2d kolv_min(kolv_v2d a, kolv_v2d b) {
  return (kolv_v2d)_mm_min_pd((__m128d)a, (__m128d)b);
}
// a > b ? a : b, lane by lane.
inline kolv_v2d kolv_max(kolv_v2d a, kolv_v2d b) {
  return (kolv_v2d)_mm_max_pd((__m128d)a, (__m128d)b);
}
// x with its sign cleared.
inline kolv_v2d kolv_abs(kolv_v2d x) {
  return (kolv_v2d)_mm_andnot_pd(_mm_set1_pd(-0.0), (__m128d)x);
}
// Whether both lanes of the mask are set.
inline bool kolv_all(kolv_v2d m) { return _mm_movemask_pd((__m128d)m) == 3; }
// {a[0], b[0]} and {a[1], b[1]}.
inline kolv_v2d kolv_lo(kolv_v2d a, kolv_v2d b) {
  return (kolv_v2d)_mm_unpacklo_pd((__m128d)a, (__m128d)b);
}
inline kolv_v2d kolv_hi(kolv_v2d a, kolv_v2d b) {
  return (kolv_v2d)_mm_unpackhi_pd((__m128d)a, (__m128d)b);
}
#else
inline kolv_v2d kolv_lt(kolv_v2d a, kolv_v2d b) { return (kolv_v2d)(a < b); }
inline kolv_v2d kolv_le(kolv_v2d a, kolv_v2d b) { return (kolv_v2d)(a <= b); }
inline kolv_v2d kolv_and(kolv_v2d m, kolv_v2d x) {
  return (kolv_v2d)((kolv_v2i)m & (kolv_v2i)x);
}
inline kolv_v2d kolv_or(kolv_v2d a, kolv_v2d b) {
  return (kolv_v2d)((kolv_v2i)a | (kolv_v2i)b);
}
inline kolv_v2d kolv_andnot(kolv_v2d m, kolv_v2d x) {
  return (kolv_v2d)(~(kolv_v2i)m & (kolv_v2i)x);
}
inline kolv_v2d kolv_min(kolv_v2d a, kolv_v2d b) {
  return kolv_v2d{a[0] < b[0] ? a[0] : b[0], a[1] < b[1] ? a[1] : b[1]};
}
inline kolv_v2d kolv_max(kolv_v2d a, kolv_v2d b) {
  return kolv_v2d{a[0] > b[0] ? a[0] : b[0], a[1] > b[1] ? a[1] : b[1]};
}
inline kolv_v2d kolv_abs(kolv_v2d x) {
  return (kolv_v2d)((kolv_v2i)x & (kolv_v2i){0x7fffffffffffffffLL, 0x7fffffffffffffffLL});
inline bool kolv_all(kolv_v2d m) {
  return ((kolv_v2i)m)[0] != 0 && ((kolv_v2i)m)[1] != 0;
}
inline kolv_v2d kolv_lo(kolv_v2d a, kolv_v2d b) { return kolv_v2d{a[0], b[0]}; }
inline kolv_v2d kolv_hi(kolv_v2d a, kolv_v2d b) { return kolv_v2d{a[1], b[1]}; }
#endif

// x when keep holds, otherwise +0.0, through a mask rather than a branch.
inline double kolv_keep(bool keep, double x) {
  uint64_t b;
  __builtin_memcpy(&b, &x, sizeof b);
  b &= -(uint64_t)keep;
  __builtin_memcpy(&x, &b, sizeof b);
  return x;
}

// Calls f(std::integral_constant<int, N>()) for the N of Lo..Hi that equals
// n and returns true; returns false, calling nothing, when n is outside
// Lo..Hi. Each N instantiates f once.
template <int Lo, int Hi, class F>
inline bool kolv_dispatch(int n, F&& f) {
  if constexpr (Lo > Hi) {
    (void)n;
    (void)f;
    return false;
  } else {
    if (n == Lo) {
      f(std::integral_constant<int, Lo>());
      return true;
    }
    return kolv_dispatch<Lo + 1, Hi>(n, std::forward<F>(f));
  }
}

// A kernel's shape parameter that is not fixed at compile time: the
// kernel instantiated with it reads the value at run time and serves every
// shape that has no kernel of its own, with the same operations in the
// same order (only the loops are no longer unrolled).
constexpr int KOLV_ANY = -1;

// Room for N values of a kernel (at least one), or for `most` when N is
// KOLV_ANY.
constexpr int kolv_room(int N, int most) {
  return N == KOLV_ANY ? most : N > 0 ? N : 1;
}

// A kernel's two shape parameters as one number, for kolv_dispatch_among;
// kolv_shape_a and kolv_shape_b give them back.
constexpr int kolv_shape(int a, int b) { return a * 64 + b; }
constexpr int kolv_shape_a(int s) { return s / 64; }
constexpr int kolv_shape_b(int s) { return s % 64; }

// Calls f(std::integral_constant<int, N>()) for the N of the list Ns that
// equals n and returns true; returns false, calling nothing, when none
// does. Each N instantiates f once: the list names the shapes whose
// kernels of their own pay for their compile time.
template <int... Ns, class F>
inline bool kolv_dispatch_among(int n, F&& f) {
  return ((n == Ns ? (f(std::integral_constant<int, Ns>()), true) : false) || ...);
}

#endif
