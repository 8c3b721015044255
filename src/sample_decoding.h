// The decoding of path numbers into the rows of their steps, least
// significant digit first in base B (walk.cpp).
#ifndef KOLV_SAMPLE_DECODING_H
#define KOLV_SAMPLE_DECODING_H

#include <algorithm>
#include <cmath>
#include <cstdint>

// Integer digits of path number c (0 <= c < 2^31) in base B, step 0 the
// lowest.
void decode_integer(long long c, int B, int H, int* d);

// How sampled numbers are decoded: pow(B, m) tabled, and what the digits
// of numbers below 2^53 can be taken from.
struct SampleDecoding {
  int B, H;
  const double* powB;  // pow(B, m) for m < H
  double invB;         // 1.0 / B
  // Whether numbers 0 <= x < 2^53 take their digits from floor(x) in
  // integers (see decode_sampled), and how: the digits of steps below
  // `digits` (those with B^m <= 2^53; the rest are 0), with floor(n / B)
  // formed as the high word of n * magic shifted right by `shift`.
  bool integer;
  int digits;
  uint64_t magic;
  int shift;
  // pow2mod[e] = 2^e mod B for e < KOLV_POW2_EXPONENTS (B >= 1), for the
  // digits of quotients at or above 2^53.
  const uint32_t* pow2mod;
  // Whether powB never decreases (see decode_sampled).
  bool increasing;
};
// Exponents e of the whole doubles M * 2^e at or above 2^53 (M < 2^53).
constexpr int KOLV_POW2_EXPONENTS = 1024;
// Entries of pow2mod that numbers up to `largest` read: the exponents e of
// the whole doubles at or above 2^53 not above it, none below 2^53.
inline int pow2_exponents(double largest) {
  return largest >= 9007199254740992.0
             ? std::min(std::ilogb(largest) - 52, KOLV_POW2_EXPONENTS - 1) + 1
             : 0;
}
// Fills the decoding for powB[0..H-1] and numbers up to `largest`, with
// `pow2mod` scratch of pow2_exponents(largest) entries.
SampleDecoding sample_decoding(int B, int H, const double* powB,
                               double largest, uint32_t* pow2mod);
// The digits trunc(fmod(x / powB[m], B)) of one sampled number, steps 0 to
// sd.H - 1, and of `count` numbers into digits + i * sd.H.
void decode_sampled(double x, const SampleDecoding& sd, int* d);
void decode_sampled_batch(const double* x, int count, const SampleDecoding& sd,
                          int* digits);

#endif
