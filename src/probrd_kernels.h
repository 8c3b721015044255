// The kernels of probRD's runs with failure bounds (see probrd.cpp), each
// in two renderings, the portable one (probrd_kernels.cpp) and the AVX2
// one (probrd_avx2.cpp), behind one dispatch.
#ifndef KOLV_PROBRD_KERNELS_H
#define KOLV_PROBRD_KERNELS_H

#include "lanes.h"
#include "sums.h"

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

// Most later steps at the top of a run whose sums the block kernels take
// per run (the lower ones come from the runs' cache, see probrd.cpp).
constexpr int KOLV_BLOCK_TOP = 4;

// What the block kernels give for the top NB of a run's NH later steps,
// t = 0..NB-1 for step NH-NB+t: the sums Q and the largest |r| (sums.h)
// of the addends of sum (on the grid with E = Es[t]) and of fail (E =
// Ef[t]), for the caller to commit or to add again one path at a time.
struct BoundsBlocks {
  int nb;  // 1..KOLV_BLOCK_TOP, at most nh
  // Whether the kernel leaves fail's Qf and mf to the caller.
  bool sum_only = false;
  double Es[KOLV_BLOCK_TOP], Ef[KOLV_BLOCK_TOP];
  double Qs[KOLV_BLOCK_TOP], ms[KOLV_BLOCK_TOP];
  double Qf[KOLV_BLOCK_TOP], mf[KOLV_BLOCK_TOP];
};

// The shapes (low steps k, later steps nh) of a bounds run that have
// kernels of their own in both renderings: f(std::integral_constant<int,
// kolv_shape(k, nh)>()) for those, false for every other shape, which
// takes the kernel with both read at run time (lanes.h).
template <class F>
inline bool probrd_bounds_shapes(int k, int nh, F&& f) {
  return kolv_dispatch_among<kolv_shape(0, 7), kolv_shape(0, 9),
                             kolv_shape(0, 10), kolv_shape(9, 8),
                             kolv_shape(11, 9), kolv_shape(11, 12),
                             kolv_shape(11, 15)>(kolv_shape(k, nh), f);
}

// The shapes (later steps nh, top steps nb) of the block kernels with
// kernels of their own in both renderings, as probrd_bounds_shapes: those
// that the runs of calls of 10^5 to 10^8 paths take.
template <class F>
inline bool probrd_blocks_shapes(int nh, int nb, F&& f) {
  return kolv_dispatch_among<
      kolv_shape(1, 1), kolv_shape(2, 1), kolv_shape(3, 1), kolv_shape(4, 1),
      kolv_shape(5, 1), kolv_shape(6, 1), kolv_shape(7, 1), kolv_shape(8, 1),
      kolv_shape(9, 1), kolv_shape(10, 1), kolv_shape(11, 1), kolv_shape(12, 1),
      kolv_shape(3, 2), kolv_shape(4, 2), kolv_shape(5, 2), kolv_shape(6, 2),
      kolv_shape(7, 2), kolv_shape(8, 2), kolv_shape(9, 2), kolv_shape(4, 3),
      kolv_shape(5, 3), kolv_shape(9, 3), kolv_shape(12, 3), kolv_shape(15, 3),
      kolv_shape(6, 4), kolv_shape(7, 4)>(kolv_shape(nh, nb), f);
}

// Path i's addend to the sum of later step j of b (fail's with of_fail):
// pr = a[i] * ph[0] * ... * ph[j], or +0.0 for fail when v[i] is above
// the step's bound.
inline double probrd_later_addend(const BoundsRun& b, int j, bool of_fail,
                                  long long i) {
  double pr = b.a[i];
  for (int q = 0; q <= j; q++) pr = pr * b.ph[q];
  return of_fail ? kolv_keep(b.v[i] <= b.bound[j], pr) : pr;
}

// The kernels of the bounds runs, each in the rendering `wide` chooses (the
// AVX2 one, or the portable one) and with a kernel of its own for its shape
// where it has one (probrd_kernels.cpp):
//  - the bounds kernel: what the run's paths add to its sums (above);
//  - the block kernel: the blocks of the top out->nb later steps;
//  - the chunk kernel: for the last of the run's nh later steps, the Q and
//    largest |r| (sums.h) of what its paths add to sum (to fail with
//    of_fail) on grid g, for each chunk of SUM_RUN_CHUNK paths (the last
//    one shorter), into Q[c] and m[c].
// The portable renderings are in probrd_kernels.cpp, the AVX2 ones below.
void probrd_bounds_portable(const BoundsRun& b);
void probrd_blocks_portable(const BoundsRun& b, BoundsBlocks* out);
void probrd_chunks_portable(const BoundsRun& b, bool of_fail, const SumGrid& g,
                            double* Q, double* m);

// The AVX2 renderings of the bounds kernel (the same operations, in the
// same order, on the same sums) and of the block kernel (the same blocks);
// whether they run: kolv_avx2_enabled() (avx2.h).
void probrd_bounds_avx2(const BoundsRun& b);
void probrd_blocks_avx2(const BoundsRun& b, BoundsBlocks* out);
// The AVX2 rendering of the chunk kernel: for the last of the run's nh
// later steps, the Q and largest |r| (sums.h) of what its paths add to sum
// (to fail with of_fail) on the grid with E = E, for each chunk of
// SUM_RUN_CHUNK paths (the last one shorter), into Q[c] and m[c].
void probrd_chunks_avx2(const BoundsRun& b, bool of_fail, double E,
                        double* Q, double* m);

inline void probrd_bounds(const BoundsRun& b, bool wide) {
  if (wide)
    probrd_bounds_avx2(b);
  else
    probrd_bounds_portable(b);
}
inline void probrd_blocks(const BoundsRun& b, BoundsBlocks* out, bool wide) {
  if (wide)
    probrd_blocks_avx2(b, out);
  else
    probrd_blocks_portable(b, out);
}
inline void probrd_chunks(const BoundsRun& b, bool of_fail, const SumGrid& g,
                          double* Q, double* m, bool wide) {
  if (wide)
    probrd_chunks_avx2(b, of_fail, g.E, Q, m);
  else
    probrd_chunks_portable(b, of_fail, g, Q, m);
}

#endif
