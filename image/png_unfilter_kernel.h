// Undoing a row filter with SSE2 registers, written once for the files of
// each instruction set (png_unfilter_sse2.cpp, png_unfilter_avx2.cpp), which
// give the loop for Up. Sub, Average and Paeth depend on the pixel to the
// left, so they go a pixel at a time, all of its bytes in one register.
// Not installed.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "image/png_unfilter_forms.h"

namespace pngunfilter {

namespace kernel {

// The `bpp` (3 to 8) bytes at p in a register's low bytes, and back.
inline __m128i loadPixel(const unsigned char* p, std::size_t bpp) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, bpp);
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&v));
}

inline void storePixel(unsigned char* p, __m128i x, std::size_t bpp) {
  std::uint64_t v;
  _mm_storel_epi64(reinterpret_cast<__m128i*>(&v), x);
  std::memcpy(p, &v, bpp);
}

inline void sub(unsigned char* out, const unsigned char* in, std::size_t rowBytes,
                std::size_t bpp) {
  __m128i left = _mm_setzero_si128();
  for (std::size_t i = 0; i < rowBytes; i += bpp) {
    left = _mm_add_epi8(loadPixel(in + i, bpp), left);
    storePixel(out + i, left, bpp);
  }
}

// (left + above) >> 1 a byte: the rounded-up average less the bit it added.
inline void average(unsigned char* out, const unsigned char* in, const unsigned char* above,
                    std::size_t rowBytes, std::size_t bpp) {
  const __m128i one = _mm_set1_epi8(1);
  __m128i left = _mm_setzero_si128();
  for (std::size_t i = 0; i < rowBytes; i += bpp) {
    __m128i b = loadPixel(above + i, bpp);
    __m128i mean = _mm_sub_epi8(_mm_avg_epu8(left, b), _mm_and_si128(_mm_xor_si128(left, b), one));
    left = _mm_add_epi8(loadPixel(in + i, bpp), mean);
    storePixel(out + i, left, bpp);
  }
}

inline __m128i abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

// libpng's predictor in 16-bit lanes: the left one when its distance is the
// smallest, else the above one when not farther than the upper left one.
inline void paeth(unsigned char* out, const unsigned char* in, const unsigned char* above,
                  std::size_t rowBytes, std::size_t bpp) {
  const __m128i zero = _mm_setzero_si128();
  __m128i a = zero;
  __m128i c = zero;
  for (std::size_t i = 0; i < rowBytes; i += bpp) {
    __m128i b = _mm_unpacklo_epi8(loadPixel(above + i, bpp), zero);
    __m128i bc = _mm_sub_epi16(b, c);
    __m128i ac = _mm_sub_epi16(a, c);
    __m128i pa = abs16(bc);
    __m128i pb = abs16(ac);
    __m128i pc = abs16(_mm_add_epi16(bc, ac));
    __m128i cOverB = _mm_cmpgt_epi16(pb, pc);
    __m128i nearer = _mm_or_si128(_mm_and_si128(cOverB, c), _mm_andnot_si128(cOverB, b));
    __m128i notA = _mm_cmpgt_epi16(pa, _mm_min_epi16(pb, pc));
    __m128i pred = _mm_or_si128(_mm_and_si128(notA, nearer), _mm_andnot_si128(notA, a));
    __m128i x = _mm_add_epi8(loadPixel(in + i, bpp), _mm_packus_epi16(pred, zero));
    storePixel(out + i, x, bpp);
    a = _mm_unpacklo_epi8(x, zero);
    c = b;
  }
}

// The filters that go a pixel at a time, for pixels of 3 bytes or more; the
// plain form does the narrower ones, whose pixels a register would waste.
inline bool byPixel(int filter, unsigned char* out, const unsigned char* in,
                    const unsigned char* above, std::size_t rowBytes, std::size_t bpp) {
  if (bpp < 3 || rowBytes % bpp != 0) return false;
  switch (filter) {
    case 1:
      sub(out, in, rowBytes, bpp);
      return true;
    case 3:
      average(out, in, above, rowBytes, bpp);
      return true;
    case 4:
      paeth(out, in, above, rowBytes, bpp);
      return true;
    default:
      return false;
  }
}

}  // namespace kernel

}  // namespace pngunfilter
