// Whether the AVX2 kernels run (avx2.h).
#include "avx2.h"

#include <cstdlib>
#include <cstring>

// Checks the environment override first, which can only turn AVX2 off; any other value leaves
// build target and processor to decide.
bool kolv_avx2_enabled() {
  const char* simd = std::getenv("KOLV_SIMD");
  if (simd && std::strcmp(simd, "sse2") == 0) return false;
#if defined(__GNUC__) && defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}
