// The one kernel of probRD that has a second, AVX2 rendering in a unit of
// its own (probrd_avx2.cpp): runs with failure bounds (see probrd.cpp).
#ifndef KOLV_PROBRD_H
#define KOLV_PROBRD_H

// A run of probRD with failure bounds: `count` paths, each with its packed
// row of 2k doubles at rows + i * 2k (the prefix probabilities of steps
// 0..k-1, then what they add to fail) and its v at v[i], and nh later steps
// whose rows they share, with probabilities ph[0..nh-1] and failure bounds
// bound[0..nh-1]. Adds to sum[0..k+nh-1] and fail[0..k+nh-1].
// Most low steps and most later steps of a bounds run.
constexpr int KOLV_BOUND_LOW = 12;
constexpr int KOLV_BOUND_STEPS = 16;

struct BoundsRun {
  int k;           // 1..KOLV_BOUND_LOW
  int nh;          // 1..KOLV_BOUND_STEPS
  long long count;
  const double* rows;
  const double* v;
  const double* ph;
  const double* bound;
  double* sum;
  double* fail;
};

// The 2K accumulator lanes of a bounds run with K low steps: the sums of
// those steps, then their fail entries.
template <int K>
inline void bounds_lanes(const BoundsRun& b, double* (&lane)[2 * K]) {
  for (int q = 0; q < K; q++) {
    lane[q] = b.sum + q;
    lane[K + q] = b.fail + q;
  }
}

// Whether the AVX2 kernel runs: the processor has AVX2, and the environment
// variable KOLV_SIMD is not "sse2" (which keeps the portable kernel, for
// comparing the two).
bool probrd_avx2_enabled();

// The AVX2 rendering of the bounds kernel: the same operations, in the
// same order, on the same sums.
void probrd_bounds_avx2(const BoundsRun& b);

#endif
