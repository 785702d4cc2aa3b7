// The filter sums thirty-two bytes at a time with AVX2.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "png_filters_forms.h"

namespace pngfilters {

namespace {

// min(v, 256 - v) of each byte: its magnitude read as signed (128 for 128).
inline __m256i cost(__m256i v) {
  return _mm256_min_epu8(v, _mm256_sub_epi8(_mm256_setzero_si256(), v));
}

// |x - y| of unsigned bytes.
inline __m256i absDiff(__m256i x, __m256i y) {
  return _mm256_or_si256(_mm256_subs_epu8(x, y), _mm256_subs_epu8(y, x));
}

// All ones where x <= y, unsigned.
inline __m256i lessEq(__m256i x, __m256i y) { return _mm256_cmpeq_epi8(_mm256_min_epu8(x, y), x); }

// mask ? x : y, a byte at a time.
inline __m256i select(__m256i mask, __m256i x, __m256i y) {
  return _mm256_or_si256(_mm256_and_si256(mask, x), _mm256_andnot_si256(mask, y));
}

// Adds the sum of the bytes of costs `v` to the four 64-bit lanes of `acc`.
inline __m256i accumulate(__m256i acc, __m256i v) {
  return _mm256_add_epi64(acc, _mm256_sad_epu8(v, _mm256_setzero_si256()));
}

}  // namespace

// The arithmetic of addSse2Sums (png_filters_sse2.cpp, where Paeth's
// predictor in bytes is explained), on 32 bytes a step.
void addAvx2Sums(FilterSums& sums, const unsigned char* row, const unsigned char* above,
                 std::size_t rowBytes, std::size_t bpp) {
  // The first bpp bytes have no left neighbour.
  std::size_t i = bpp < rowBytes ? bpp : rowBytes;
  addPlainSums(sums, row, above, 0, i, bpp);
  const __m256i one = _mm256_set1_epi8(1);
  __m256i none = _mm256_setzero_si256(), sub = none, up = none, avg = none, paeth = none;
  for (; rowBytes - i >= 32; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(above + i));
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i - bpp));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(above + i - bpp));
    none = accumulate(none, cost(x));
    sub = accumulate(sub, cost(_mm256_sub_epi8(x, a)));
    up = accumulate(up, cost(_mm256_sub_epi8(x, b)));
    // avg_epu8 rounds up; floor((a + b) / 2) is one less where a + b is odd.
    const __m256i mean =
        _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), one));
    avg = accumulate(avg, cost(_mm256_sub_epi8(x, mean)));
    const __m256i pa = absDiff(b, c);
    const __m256i pb = absDiff(a, c);
    const __m256i opposite = _mm256_xor_si256(lessEq(c, b), lessEq(c, a));
    const __m256i pc = select(opposite, absDiff(pa, pb), _mm256_adds_epu8(pa, pb));
    const __m256i takeA = _mm256_and_si256(lessEq(pa, pb), lessEq(pa, pc));
    const __m256i predicted = select(takeA, a, select(lessEq(pb, pc), b, c));
    paeth = accumulate(paeth, cost(_mm256_sub_epi8(x, predicted)));
  }
  const __m256i lanes[5] = {none, sub, up, avg, paeth};
  for (int f = 0; f < 5; ++f) {
    alignas(32) std::uint64_t quarters[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(quarters), lanes[f]);
    sums.of[f] += quarters[0] + quarters[1] + quarters[2] + quarters[3];
  }
  addPlainSums(sums, row, above, i, rowBytes, bpp);
}

}  // namespace pngfilters

#endif
