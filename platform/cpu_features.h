// Which instruction sets the processor and the system offer, and a function
// forced inline, for each compiler: the one place that tells them apart.
#pragma once

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define NORMWEAVE_ALWAYS_INLINE __forceinline
#else
#define NORMWEAVE_ALWAYS_INLINE __attribute__((always_inline)) inline
#endif

namespace cpufeatures {

enum class Feature { kSse2, kAvx, kAvx2 };

/// Whether this processor runs `feature`'s instructions here (the system
/// saving the wide registers included). False off x86.
inline bool has(Feature feature) {
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
  switch (feature) {
    case Feature::kSse2:
      return __builtin_cpu_supports("sse2");
    case Feature::kAvx:
      return __builtin_cpu_supports("avx");
    case Feature::kAvx2:
      return __builtin_cpu_supports("avx2");
  }
  return false;
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
  int leaf1[4];
  __cpuid(leaf1, 1);
  bool sse2 = (leaf1[3] >> 26) & 1;
  // AVX needs the processor's flag and the system saving the YMM state.
  bool avx = ((leaf1[2] >> 27) & 1) && ((leaf1[2] >> 28) & 1) && (_xgetbv(0) & 6) == 6;
  int leaf7[4];
  __cpuidex(leaf7, 7, 0);
  switch (feature) {
    case Feature::kSse2:
      return sse2;
    case Feature::kAvx:
      return avx;
    case Feature::kAvx2:
      return avx && ((leaf7[1] >> 5) & 1);
  }
  return false;
#else
  (void)feature;
  return false;
#endif
}

}  // namespace cpufeatures
