// The filter sums sixteen bytes at a time with SSE2.
#include "cpu/isa.h"
#if NORMWEAVE_X86

#include <emmintrin.h>

#include <cstdint>

#include "image/png_filters_kernel.h"

namespace pngfilters {

namespace {

struct Lanes {
  using V = __m128i;
  static constexpr std::size_t kBytes = 16;
  static V zero() { return _mm_setzero_si128(); }
  static V splat(char byte) { return _mm_set1_epi8(byte); }
  // Must be the unaligned load: the kernel reads at row + i - bpp, which falls on any address.
  static V load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
  static V sub(V x, V y) { return _mm_sub_epi8(x, y); }
  static V subs(V x, V y) { return _mm_subs_epu8(x, y); }
  static V adds(V x, V y) { return _mm_adds_epu8(x, y); }
  static V min(V x, V y) { return _mm_min_epu8(x, y); }
  static V avg(V x, V y) { return _mm_avg_epu8(x, y); }
  // Equal bytes become 0xff and others 0, the whole-byte masks that select needs to blend cleanly.
  static V cmpeq(V x, V y) { return _mm_cmpeq_epi8(x, y); }
  static V bitAnd(V x, V y) { return _mm_and_si128(x, y); }
  static V bitOr(V x, V y) { return _mm_or_si128(x, y); }
  static V bitXor(V x, V y) { return _mm_xor_si128(x, y); }
  // The intrinsic inverts its first operand, so the mask has to stay first.
  static V andNot(V mask, V y) { return _mm_andnot_si128(mask, y); }
  static V accumulate(V acc, V v) { return _mm_add_epi64(acc, _mm_sad_epu8(v, zero())); }
  static std::uint64_t total(V acc) {
    alignas(16) std::uint64_t halves[2];
    _mm_store_si128(reinterpret_cast<V*>(halves), acc);
    return halves[0] + halves[1];
  }
};

}  // namespace

void addSse2Sums(FilterSums& sums, const unsigned char* row, const unsigned char* above,
                 std::size_t rowBytes, std::size_t bpp) {
  // With bpp 3 and a 50-byte row, bytes 0 to 2 go through the plain loop, 3 to 34 through two
  // vectors and 35 to 49 through the plain loop again. A row shorter than bpp + 16 uses no vector.
  addVectorSums<Lanes>(sums, row, above, rowBytes, bpp);
}

}  // namespace pngfilters

#endif
