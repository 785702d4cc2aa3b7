// The CRC folded 64 bytes at a time with carry-less multiplies (SSE4.1 and
// PCLMULQDQ); png_crc_fold.h derives the steps and their constants.
#include "cpu/isa.h"
#if NORMWEAVE_X86

#include <smmintrin.h>
#include <wmmintrin.h>

#include "image/png_crc_fold.h"
#include "image/png_crc_forms.h"

namespace pngcrc {

namespace {

__m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

__m128i constants(fold::Lanes lanes) {
  return _mm_set_epi64x(static_cast<long long>(lanes.high), static_cast<long long>(lanes.low));
}

// `block` folded on by `lanes`' distance and added to `later`.
__m128i foldOnto(__m128i block, __m128i lanes, __m128i later) {
  __m128i high = _mm_clmulepi64_si128(block, lanes, 0x00);
  __m128i low = _mm_clmulepi64_si128(block, lanes, 0x11);
  return _mm_xor_si128(_mm_xor_si128(high, low), later);
}

// The CRC register of the message ending with `block`.
std::uint32_t registerOf(__m128i block) {
  const __m128i end = constants(fold::kEnd);
  const __m128i barrett = constants(fold::kBarrett);
  const __m128i low32 = _mm_cvtsi32_si128(-1);
  // H·(x^95 mod P)·x + L·x^32, L moved to bits 32 to 95.
  __m128i t = _mm_xor_si128(_mm_clmulepi64_si128(block, end, 0x00),
                            _mm_slli_si128(_mm_srli_si128(block, 8), 4));
  // Its top coefficients (bits 32 to 63) folded onto the rest: V in the high
  // lane, then moved to the low one.
  t = _mm_xor_si128(_mm_clmulepi64_si128(t, end, 0x10), t);
  __m128i v = _mm_srli_si128(t, 8);
  // Barrett's quotient in the low 32 bits, then V + q·P, whose low 32
  // coefficients (bits 32 to 63) are the register.
  __m128i q = _mm_clmulepi64_si128(_mm_and_si128(v, low32), barrett, 0x00);
  __m128i r = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(q, low32), barrett, 0x10), v);
  return static_cast<std::uint32_t>(_mm_extract_epi32(r, 1));
}

}  // namespace

std::uint32_t fold::finish(__m128i block, const std::uint8_t* data, std::size_t size) {
  const __m128i by128 = constants(kBy128);
  for (; size >= 16; size -= 16, data += 16) block = foldOnto(block, by128, load(data));
  return crc32Plain(~registerOf(block), data, size);
}

// Four blocks in flight, each folded onto the block 64 bytes on, then onto
// one another.
std::uint32_t crc32Pclmul(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  if (size < 16) return crc32Plain(crc, data, size);
  __m128i first = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  if (size < 64) return fold::finish(first, data + 16, size - 16);
  __m128i x0 = first;
  __m128i x1 = load(data + 16);
  __m128i x2 = load(data + 32);
  __m128i x3 = load(data + 48);
  data += 64;
  size -= 64;
  const __m128i by512 = constants(fold::kBy512);
  for (; size >= 64; size -= 64, data += 64) {
    x0 = foldOnto(x0, by512, load(data));
    x1 = foldOnto(x1, by512, load(data + 16));
    x2 = foldOnto(x2, by512, load(data + 32));
    x3 = foldOnto(x3, by512, load(data + 48));
  }
  const __m128i by128 = constants(fold::kBy128);
  __m128i block = foldOnto(foldOnto(foldOnto(x0, by128, x1), by128, x2), by128, x3);
  return fold::finish(block, data, size);
}

}  // namespace pngcrc

#endif
