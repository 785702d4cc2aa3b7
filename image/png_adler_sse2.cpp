// The adler32 16 bytes at a time with SSE2.
#include "cpu/isa.h"
#if NORMWEAVE_X86

#include <emmintrin.h>

#include <algorithm>

#include "image/png_adler_forms.h"

namespace pnginflate {

namespace {

std::uint32_t sumOfLanes(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
}

}  // namespace

// Over a run of blocks short enough that no sum overflows before the
// modulo (zlib's 5552 bytes): each block adds its bytes to the first sum,
// and to the second the first sum before it 16 times over and its bytes
// weighted 16 down to 1.
void adler32Sse2(std::uint32_t* a, std::uint32_t* b, const unsigned char* data,
                 std::size_t length) {
  constexpr std::uint32_t kBase = 65521;
  const __m128i zero = _mm_setzero_si128();
  const __m128i firstWeights = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i lastWeights = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  std::uint32_t s1 = *a;
  std::uint32_t s2 = *b;
  while (length >= 16) {
    std::size_t blocks = std::min<std::size_t>(length / 16, 5552 / 16);
    length -= blocks * 16;
    s2 += s1 * 16 * static_cast<std::uint32_t>(blocks);
    __m128i sums = zero;
    __m128i sumsBefore = zero;
    __m128i weighted = zero;
    for (std::size_t k = 0; k < blocks; ++k, data += 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
      sumsBefore = _mm_add_epi32(sumsBefore, sums);
      sums = _mm_add_epi32(sums, _mm_sad_epu8(x, zero));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(x, zero), firstWeights));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(x, zero), lastWeights));
    }
    s2 += 16 * sumOfLanes(sumsBefore) + sumOfLanes(weighted);
    s1 += sumOfLanes(sums);
    s1 %= kBase;
    s2 %= kBase;
  }
  *a = s1;
  *b = s2;
  if (length > 0) adler32Plain(a, b, data, length);
}

}  // namespace pnginflate

#endif
