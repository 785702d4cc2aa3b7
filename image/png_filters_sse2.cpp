// The filter sums sixteen bytes at a time with SSE2.
#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>

#include "png_filters_forms.h"

namespace pngfilters {

namespace {

// min(v, 256 - v) of each byte: its magnitude read as signed (128 for 128).
inline __m128i cost(__m128i v) { return _mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v)); }

// |x - y| of unsigned bytes.
inline __m128i absDiff(__m128i x, __m128i y) {
  return _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));
}

// All ones where x <= y, unsigned.
inline __m128i lessEq(__m128i x, __m128i y) { return _mm_cmpeq_epi8(_mm_min_epu8(x, y), x); }

// mask ? x : y, a byte at a time.
inline __m128i select(__m128i mask, __m128i x, __m128i y) {
  return _mm_or_si128(_mm_and_si128(mask, x), _mm_andnot_si128(mask, y));
}

// Adds the sum of the bytes of costs `v` to the two 64-bit lanes of `acc`.
inline __m128i accumulate(__m128i acc, __m128i v) {
  return _mm_add_epi64(acc, _mm_sad_epu8(v, _mm_setzero_si128()));
}

}  // namespace

// Paeth's predictor in bytes, without widening. With p = b - c and q = a - c,
// pa = |p| = |b - c| and pb = |q| = |a - c| fit a byte. pc = |p + q| is
// pa + pb when p and q do not have opposite signs (one of them zero
// included), and |pa - pb| when they do. Only in the first case can pc pass
// 255, and there pc >= pa and pc >= pb hold whatever it is; the sum
// saturated at 255 keeps both true (pa, pb <= 255), so every comparison the
// predictor makes comes out the same.
void addSse2Sums(FilterSums& sums, const unsigned char* row, const unsigned char* above,
                 std::size_t rowBytes, std::size_t bpp) {
  // The first bpp bytes have no left neighbour.
  std::size_t i = bpp < rowBytes ? bpp : rowBytes;
  addPlainSums(sums, row, above, 0, i, bpp);
  const __m128i one = _mm_set1_epi8(1);
  __m128i none = _mm_setzero_si128(), sub = none, up = none, avg = none, paeth = none;
  for (; rowBytes - i >= 16; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + i));
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i - bpp));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + i - bpp));
    none = accumulate(none, cost(x));
    sub = accumulate(sub, cost(_mm_sub_epi8(x, a)));
    up = accumulate(up, cost(_mm_sub_epi8(x, b)));
    // avg_epu8 rounds up; floor((a + b) / 2) is one less where a + b is odd.
    const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    avg = accumulate(avg, cost(_mm_sub_epi8(x, mean)));
    const __m128i pa = absDiff(b, c);
    const __m128i pb = absDiff(a, c);
    const __m128i opposite = _mm_xor_si128(lessEq(c, b), lessEq(c, a));
    const __m128i pc = select(opposite, absDiff(pa, pb), _mm_adds_epu8(pa, pb));
    const __m128i takeA = _mm_and_si128(lessEq(pa, pb), lessEq(pa, pc));
    const __m128i predicted = select(takeA, a, select(lessEq(pb, pc), b, c));
    paeth = accumulate(paeth, cost(_mm_sub_epi8(x, predicted)));
  }
  const __m128i lanes[5] = {none, sub, up, avg, paeth};
  for (int f = 0; f < 5; ++f) {
    alignas(16) std::uint64_t halves[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(halves), lanes[f]);
    sums.of[f] += halves[0] + halves[1];
  }
  addPlainSums(sums, row, above, i, rowBytes, bpp);
}

}  // namespace pngfilters

#endif
