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
// Internal to each file that includes it: the SSE2 and AVX2 files compile
// the same templates with other encodings, and the linker must not keep one
// file's copy for the other's callers.
namespace {

// The `kBpp` (3, 4, 6 or 8) bytes at p in a register's low bytes, and back:
// loaded and stored in the widths that make them up, never through memory
// of another width (which would stall the load behind the stores).
template <std::size_t kBpp>
inline __m128i loadPixel(const unsigned char* p) {
  if (kBpp == 3) {
    std::uint16_t two;
    std::memcpy(&two, p, 2);
    return _mm_cvtsi32_si128(static_cast<int>(two | std::uint32_t{p[2]} << 16));
  }
  if (kBpp == 8) return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  std::uint32_t low;
  std::memcpy(&low, p, 4);
  if (kBpp == 4) return _mm_cvtsi32_si128(static_cast<int>(low));
  {
    std::uint16_t high;
    std::memcpy(&high, p + 4, 2);
    return _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(low)), _mm_cvtsi32_si128(high));
  }
}

template <std::size_t kBpp>
inline void storePixel(unsigned char* p, __m128i x) {
  auto low = static_cast<std::uint32_t>(_mm_cvtsi128_si32(x));
  if (kBpp == 3) {
    auto two = static_cast<std::uint16_t>(low);
    std::memcpy(p, &two, 2);
    p[2] = static_cast<unsigned char>(low >> 16);
  } else if (kBpp == 4) {
    std::memcpy(p, &low, 4);
  } else if (kBpp == 6) {
    std::memcpy(p, &low, 4);
    auto high = static_cast<std::uint16_t>(_mm_cvtsi128_si32(_mm_srli_si128(x, 4)));
    std::memcpy(p + 4, &high, 2);
  } else {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), x);
  }
}

template <std::size_t kBpp>
inline void sub(unsigned char* out, const unsigned char* in, std::size_t rowBytes) {
  __m128i left = _mm_setzero_si128();
  for (std::size_t i = 0; i < rowBytes; i += kBpp) {
    left = _mm_add_epi8(loadPixel<kBpp>(in + i), left);
    storePixel<kBpp>(out + i, left);
  }
}

// (left + above) >> 1 a byte: the rounded-up average less the bit it added.
template <std::size_t kBpp>
inline void average(unsigned char* out, const unsigned char* in, const unsigned char* above,
                    std::size_t rowBytes) {
  const __m128i one = _mm_set1_epi8(1);
  __m128i left = _mm_setzero_si128();
  for (std::size_t i = 0; i < rowBytes; i += kBpp) {
    __m128i b = loadPixel<kBpp>(above + i);
    __m128i mean = _mm_sub_epi8(_mm_avg_epu8(left, b), _mm_and_si128(_mm_xor_si128(left, b), one));
    left = _mm_add_epi8(loadPixel<kBpp>(in + i), mean);
    storePixel<kBpp>(out + i, left);
  }
}

inline __m128i abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

// libpng's predictor in 16-bit lanes: the left one when its distance is the
// smallest, else the above one when not farther than the upper left one.
template <std::size_t kBpp>
inline void paeth(unsigned char* out, const unsigned char* in, const unsigned char* above,
                  std::size_t rowBytes) {
  const __m128i zero = _mm_setzero_si128();
  __m128i a = zero;
  __m128i c = zero;
  for (std::size_t i = 0; i < rowBytes; i += kBpp) {
    __m128i b = _mm_unpacklo_epi8(loadPixel<kBpp>(above + i), zero);
    __m128i bc = _mm_sub_epi16(b, c);
    __m128i ac = _mm_sub_epi16(a, c);
    __m128i pa = abs16(bc);
    __m128i pb = abs16(ac);
    __m128i pc = abs16(_mm_add_epi16(bc, ac));
    __m128i cOverB = _mm_cmpgt_epi16(pb, pc);
    __m128i nearer = _mm_or_si128(_mm_and_si128(cOverB, c), _mm_andnot_si128(cOverB, b));
    __m128i notA = _mm_cmpgt_epi16(pa, _mm_min_epi16(pb, pc));
    __m128i pred = _mm_or_si128(_mm_and_si128(notA, nearer), _mm_andnot_si128(notA, a));
    __m128i x = _mm_add_epi8(loadPixel<kBpp>(in + i), _mm_packus_epi16(pred, zero));
    storePixel<kBpp>(out + i, x);
    a = _mm_unpacklo_epi8(x, zero);
    c = b;
  }
}

template <std::size_t kBpp>
inline bool byPixelOf(int filter, unsigned char* out, const unsigned char* in,
                      const unsigned char* above, std::size_t rowBytes) {
  switch (filter) {
    case 1:
      sub<kBpp>(out, in, rowBytes);
      return true;
    case 3:
      average<kBpp>(out, in, above, rowBytes);
      return true;
    case 4:
      paeth<kBpp>(out, in, above, rowBytes);
      return true;
    default:
      return false;
  }
}

// The filters that go a pixel at a time, for pixels of 3, 4, 6 and 8 bytes;
// the plain form does the others, whose pixels a register would waste.
inline bool byPixel(int filter, unsigned char* out, const unsigned char* in,
                    const unsigned char* above, std::size_t rowBytes, std::size_t bpp) {
  if (rowBytes % bpp != 0) return false;
  switch (bpp) {
    case 3:
      return byPixelOf<3>(filter, out, in, above, rowBytes);
    case 4:
      return byPixelOf<4>(filter, out, in, above, rowBytes);
    case 6:
      return byPixelOf<6>(filter, out, in, above, rowBytes);
    case 8:
      return byPixelOf<8>(filter, out, in, above, rowBytes);
    default:
      return false;
  }
}

}  // namespace
}  // namespace kernel

}  // namespace pngunfilter
