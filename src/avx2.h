// The library's AVX2 kernels: the one choice of whether they run, and what
// the units that hold them share. The library is built with the portable
// flags; only the kernels' own functions are compiled for AVX2 (through the
// target attribute, with no FMA: every product and sum is rounded on its
// own; avx2_kernels.h), and they run only where kolv_avx2_enabled()
// says so.
#ifndef KOLV_AVX2_H
#define KOLV_AVX2_H

// Whether the AVX2 kernels run: the processor has AVX2, and the environment
// variable KOLV_SIMD is not "sse2" (which keeps the portable kernels, for
// comparing the two). The same answer for every kernel of a call.
bool kolv_avx2_enabled();

#endif
