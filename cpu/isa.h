// The instruction sets that the vector forms of the blend, of the filter
// choice and of the CRC are written for, and whether this build and processor
// run them.
#pragma once

#include <cstddef>

// NORMWEAVE_X86, whether the x86 forms are built (for 32- and 64-bit x86
// alike), is decided once, by the build (cpu/CMakeLists.txt), which also
// chooses the sources it compiles by it.
#ifndef NORMWEAVE_X86
#error "NORMWEAVE_X86 comes from the build: link normweave_cpu"
#endif

// What differs between the compilers: how the processor is asked (GCC's and
// Clang's __builtin_cpu_supports, MSVC's __cpuid) and a function forced
// inline.
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define NORMWEAVE_CPUID_MSVC 1
#define NORMWEAVE_ALWAYS_INLINE __forceinline
#else
#define NORMWEAVE_CPUID_MSVC 0
#define NORMWEAVE_ALWAYS_INLINE __attribute__((always_inline)) inline
#endif

namespace normweave {

/// An instruction set a vector form is written for; kPlain is the portable
/// reference and fallback, which every build has. kPclmul is SSE4.1 with the
/// carry-less multiply (PCLMULQDQ), kVpclmul AVX-512F with it on 512-bit
/// registers (VPCLMULQDQ).
enum class Isa { kPlain, kSse2, kAvx, kAvx2, kAvx512, kPclmul, kVpclmul };

/// Whether this build and this processor can run code for `isa`.
inline bool isaSupported(Isa isa) {
  switch (isa) {
    case Isa::kPlain:
      return true;
#if NORMWEAVE_X86 && NORMWEAVE_CPUID_MSVC
    case Isa::kSse2:
    case Isa::kAvx:
    case Isa::kAvx2:
    case Isa::kAvx512: {
      int leaf1[4];
      __cpuid(leaf1, 1);
      if (isa == Isa::kSse2) return (leaf1[3] >> 26) & 1;
      // AVX needs the processor's flag and the system saving the YMM state.
      bool avx = ((leaf1[2] >> 27) & 1) && ((leaf1[2] >> 28) & 1) && (_xgetbv(0) & 6) == 6;
      if (isa == Isa::kAvx || !avx) return avx;
      int leaf7[4];
      __cpuidex(leaf7, 7, 0);
      if (isa == Isa::kAvx2) return (leaf7[1] >> 5) & 1;
      // AVX-512F, and the system saving the mask and ZMM state too.
      return ((leaf7[1] >> 16) & 1) && (_xgetbv(0) & 0xe6) == 0xe6;
    }
    case Isa::kPclmul: {
      int leaf1[4];
      __cpuid(leaf1, 1);
      return ((leaf1[2] >> 19) & 1) && ((leaf1[2] >> 1) & 1);
    }
    case Isa::kVpclmul: {
      if (!isaSupported(Isa::kAvx512) || !isaSupported(Isa::kPclmul)) return false;
      int leaf7[4];
      __cpuidex(leaf7, 7, 0);
      return (leaf7[2] >> 10) & 1;
    }
#elif NORMWEAVE_X86
    case Isa::kSse2:
      // Always there on x86-64; a 32-bit processor may lack it.
      return __builtin_cpu_supports("sse2");
    case Isa::kAvx:
      return __builtin_cpu_supports("avx");
    case Isa::kAvx2:
      return __builtin_cpu_supports("avx2");
    case Isa::kAvx512:
      // GCC's and Clang's test includes the system saving the ZMM state.
      return __builtin_cpu_supports("avx512f");
    case Isa::kPclmul:
      return __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("pclmul");
    case Isa::kVpclmul:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("pclmul") &&
             __builtin_cpu_supports("vpclmulqdq");
#else
    case Isa::kSse2:
    case Isa::kAvx:
    case Isa::kAvx2:
    case Isa::kAvx512:
    case Isa::kPclmul:
    case Isa::kVpclmul:
      return false;
#endif
  }
  return false;
}

inline const char* isaName(Isa isa) {
  switch (isa) {
    case Isa::kPlain:
      return "plain";
    case Isa::kSse2:
      return "sse2";
    case Isa::kAvx:
      return "avx";
    case Isa::kAvx2:
      return "avx2";
    case Isa::kAvx512:
      return "avx512";
    case Isa::kPclmul:
      return "pclmul";
    case Isa::kVpclmul:
      return "vpclmul";
  }
  return "?";
}

/// The last supported one of `isas` (listed narrowest first, kPlain first).
template <std::size_t N>
Isa widestSupported(const Isa (&isas)[N]) {
  Isa best = Isa::kPlain;
  for (Isa isa : isas) {
    if (isaSupported(isa)) best = isa;
  }
  return best;
}

}  // namespace normweave
