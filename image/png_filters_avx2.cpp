// The filter sums thirty-two bytes at a time with AVX2 (the file is built
// with -mavx2 and called only where the processor has AVX2).
#include "cpu/isa.h"
#if NORMWEAVE_X86

#include <immintrin.h>

#include <cstdint>

#include "image/png_filters_kernel.h"

namespace pngfilters {

namespace {

// The operations addVectorSums is built from here. The unnamed namespace makes this a different
// type from the SSE2 file's Lanes, so the linker cannot merge the two instantiations of the
// kernel.
struct Lanes {
  using V = __m256i;
  static constexpr std::size_t kBytes = 32;
  static V zero() { return _mm256_setzero_si256(); }
  static V splat(char byte) { return _mm256_set1_epi8(byte); }
  static V load(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const V*>(p));
  }
  static V sub(V x, V y) { return _mm256_sub_epi8(x, y); }
  static V subs(V x, V y) { return _mm256_subs_epu8(x, y); }
  static V adds(V x, V y) { return _mm256_adds_epu8(x, y); }
  static V min(V x, V y) { return _mm256_min_epu8(x, y); }
  // Rounds up: 1 and 2 give 2, which the kernel lowers to 1 because their xor is odd.
  static V avg(V x, V y) { return _mm256_avg_epu8(x, y); }
  static V cmpeq(V x, V y) { return _mm256_cmpeq_epi8(x, y); }
  static V bitAnd(V x, V y) { return _mm256_and_si256(x, y); }
  static V bitOr(V x, V y) { return _mm256_or_si256(x, y); }
  static V bitXor(V x, V y) { return _mm256_xor_si256(x, y); }
  static V andNot(V mask, V y) { return _mm256_andnot_si256(mask, y); }
  // The sum of absolute differences from zero adds up each group of eight bytes into its own
  // 64-bit lane. A byte's cost is at most 128, so a lane grows by at most 1024 a step.
  static V accumulate(V acc, V v) { return _mm256_add_epi64(acc, _mm256_sad_epu8(v, zero())); }
  static std::uint64_t total(V acc) {
    // The aligned store below requires this 32-byte alignment.
    alignas(32) std::uint64_t quarters[4];
    _mm256_store_si256(reinterpret_cast<V*>(quarters), acc);
    return quarters[0] + quarters[1] + quarters[2] + quarters[3];
  }
};

}  // namespace

void addAvx2Sums(FilterSums& sums, const unsigned char* row, const unsigned char* above,
                 std::size_t rowBytes, std::size_t bpp) {
  addVectorSums<Lanes>(sums, row, above, rowBytes, bpp);
}

}  // namespace pngfilters

#endif
