// The CRC folded 256 bytes at a time with carry-less multiplies on 512-bit
// registers (AVX-512F and VPCLMULQDQ): png_crc_pclmul.cpp's steps, four
// blocks to a register.
#include "cpu/isa.h"
#if NORMWEAVE_X86

#include <immintrin.h>

#include "image/png_crc_fold.h"
#include "image/png_crc_forms.h"

namespace pngcrc {

namespace {

__m512i load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }

// The same two lanes' constants in each 16-byte block.
__m512i constants(fold::Lanes lanes) {
  return _mm512_set_epi64(static_cast<long long>(lanes.high), static_cast<long long>(lanes.low),
                          static_cast<long long>(lanes.high), static_cast<long long>(lanes.low),
                          static_cast<long long>(lanes.high), static_cast<long long>(lanes.low),
                          static_cast<long long>(lanes.high), static_cast<long long>(lanes.low));
}

// Each block of `blocks` folded on by `lanes`' distance and added to the
// block of `later` in its place.
__m512i foldOnto(__m512i blocks, __m512i lanes, __m512i later) {
  __m512i high = _mm512_clmulepi64_epi128(blocks, lanes, 0x00);
  __m512i low = _mm512_clmulepi64_epi128(blocks, lanes, 0x11);
  return _mm512_ternarylogic_epi64(high, low, later, 0x96);  // the three added
}

// The four blocks of `blocks` folded onto the last: 48, 32 and 16 bytes on.
__m128i lastOf(__m512i blocks) {
  using fold::kBy128;
  using fold::kBy256;
  using fold::kBy384;
  const __m512i lanes = _mm512_set_epi64(
      0, 0, static_cast<long long>(kBy128.high), static_cast<long long>(kBy128.low),
      static_cast<long long>(kBy256.high), static_cast<long long>(kBy256.low),
      static_cast<long long>(kBy384.high), static_cast<long long>(kBy384.low));
  // The last block's constants are 0: it is added as it is.
  __m512i folded = foldOnto(blocks, lanes, _mm512_maskz_mov_epi64(0xc0, blocks));
  // The four blocks added. (The zero-masked extract: GCC 12 takes the plain
  // one's undefined register for a read of an uninitialised one.)
  __m128i first = _mm512_maskz_extracti32x4_epi32(0xf, folded, 0);
  __m128i second = _mm512_maskz_extracti32x4_epi32(0xf, folded, 1);
  __m128i third = _mm512_maskz_extracti32x4_epi32(0xf, folded, 2);
  __m128i fourth = _mm512_maskz_extracti32x4_epi32(0xf, folded, 3);
  return _mm_xor_si128(_mm_xor_si128(first, second), _mm_xor_si128(third, fourth));
}

}  // namespace

// Four registers in flight, each folded onto the register 256 bytes on, then
// onto one another and the registers left, 64 bytes at a time.
std::uint32_t crc32Vpclmul(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  if (size < 256) return crc32Pclmul(crc, data, size);
  const __m512i start =
      _mm512_maskz_mov_epi64(1, _mm512_castsi128_si512(_mm_cvtsi32_si128(static_cast<int>(~crc))));
  __m512i x0 = _mm512_xor_si512(load(data), start);
  __m512i x1 = load(data + 64);
  __m512i x2 = load(data + 128);
  __m512i x3 = load(data + 192);
  data += 256;
  size -= 256;
  const __m512i by2048 = constants(fold::kBy2048);
  for (; size >= 256; size -= 256, data += 256) {
    x0 = foldOnto(x0, by2048, load(data));
    x1 = foldOnto(x1, by2048, load(data + 64));
    x2 = foldOnto(x2, by2048, load(data + 128));
    x3 = foldOnto(x3, by2048, load(data + 192));
  }
  const __m512i by512 = constants(fold::kBy512);
  __m512i blocks = foldOnto(foldOnto(foldOnto(x0, by512, x1), by512, x2), by512, x3);
  for (; size >= 64; size -= 64, data += 64) blocks = foldOnto(blocks, by512, load(data));
  return fold::finish(lastOf(blocks), data, size);
}

}  // namespace pngcrc

#endif
