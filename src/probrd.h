// The one kernel of probRD that has a second, AVX2 rendering in a unit of
// its own (probrd_avx2.cpp): runs with failure bounds (see probrd.cpp).
#ifndef KOLV_PROBRD_H
#define KOLV_PROBRD_H

// Most low steps and most later steps of a bounds run.
constexpr int KOLV_BOUND_LOW = 12;
constexpr int KOLV_BOUND_STEPS = 16;

// The later steps of a run of probRD with failure bounds (and, when k > 0,
// its low steps): `count` paths, path i with the probability
// a[i] of its first k steps and its v at v[i], and nh later steps whose
// rows they share, with probabilities ph[0..nh-1] and failure bounds
// bound[0..nh-1]. Path i adds pr = a[i] * ph[0] * ... * ph[j] to sum[j],
// and to fail[j] when v[i] <= bound[j] (+0.0 otherwise), j = 0..nh-1.
struct BoundsRun {
  // 0, or the k low steps whose sums the kernel adds as well: each path's
  // entry of the low table at rows + i * (2k + 2) holds what it adds to
  // sum[0..k-1] and then to fail[0..k-1] of the call, in its first 2k
  // doubles, at low_sum[0..k-1] and low_fail[0..k-1].
  int k;
  const double* rows;
  double* low_sum;
  double* low_fail;
  int nh;          // 1..KOLV_BOUND_STEPS
  long long count;
  const double* a;
  const double* v;
  const double* ph;
  const double* bound;
  double* sum;     // sum and fail of the first later step
  double* fail;
};

// Whether the AVX2 kernel runs: the processor has AVX2, and the environment
// variable KOLV_SIMD is not "sse2" (which keeps the portable kernel, for
// comparing the two).
bool probrd_avx2_enabled();

// The AVX2 rendering of the bounds kernel: the same operations, in the
// same order, on the same sums.
void probrd_bounds_avx2(const BoundsRun& b);

#endif
