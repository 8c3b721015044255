// The row sampler's random generator: xoshiro256++ (64-bit output, 256-bit
// state), its state seeded from four 32-bit words by splitmix64, as the
// head of sampler_draws.h describes. The path walk draws from R's own
// generator instead (unif_rand), as its callers' seeds expect.
#ifndef KOLV_RNG_H
#define KOLV_RNG_H

#include <cstdint>

inline uint64_t kolv_rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

inline uint64_t kolv_splitmix64(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

struct Rng {
  uint64_t s0, s1, s2, s3;
  inline uint64_t next() {
    const uint64_t result = kolv_rotl(s0 + s3, 23) + s0;
    const uint64_t t = s1 << 17;
    s2 ^= s0;
    s3 ^= s1;
    s1 ^= s2;
    s0 ^= s3;
    s2 ^= t;
    s3 = kolv_rotl(s3, 45);
    return result;
  }
};

// The generator 2^128 draws on: consecutive jumps from one state give
// streams that do not overlap for any count of draws that can be made.
inline Rng rng_jumped(Rng g) {
  const uint64_t poly[4] = {0x180ec6d33cfd0abaULL, 0xd5a61266f0c9392cULL,
                                       0xa9582618e03fc9aaULL, 0x39abdc4529b1661cULL};
  uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (int i = 0; i < 4; i++)
    for (int b = 0; b < 64; b++) {
      if (poly[i] & ((uint64_t)1 << b)) {
        s0 ^= g.s0;
        s1 ^= g.s1;
        s2 ^= g.s2;
        s3 ^= g.s3;
      }
      g.next();
    }
  return Rng{s0, s1, s2, s3};
}

inline Rng rng_seeded(const uint32_t w[4]) {
  Rng g;
  uint64_t x = ((uint64_t)w[0] << 32) | w[1];
  g.s0 = kolv_splitmix64(x);
  g.s1 = kolv_splitmix64(x);
  x = ((uint64_t)w[2] << 32) | w[3];
  g.s2 = kolv_splitmix64(x);
  g.s3 = kolv_splitmix64(x);
  return g;
}

#endif
