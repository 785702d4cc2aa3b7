// Undoing a row filter with AVX2: Up 32 bytes at a time, the pixel-at-a-time
// filters in SSE2's registers with AVX's encoding; and many rows of 1- or
// 2-byte pixels at once, 32 bytes to a vector, its two halves taking their
// bytes from two rows each.
#include "cpu/isa.h"
#if NORMWEAVE_X86

#include <immintrin.h>

#include "image/png_unfilter_kernel.h"
#include "image/png_unfilter_wavefront.h"

namespace pngunfilter {

namespace {

struct Avx2 {
  using V = __m256i;
  static V zero() { return _mm256_setzero_si256(); }
  static V set1(char x) { return _mm256_set1_epi8(x); }
  static V loadBytes(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static V load(const unsigned char* const* p) {
    __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[0]));
    __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[1]));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
  }
  static void store(unsigned char* const* p, V x) {
    if (p[0]) _mm_storeu_si128(reinterpret_cast<__m128i*>(p[0]), _mm256_castsi256_si128(x));
    if (p[1]) _mm_storeu_si128(reinterpret_cast<__m128i*>(p[1]), _mm256_extracti128_si256(x, 1));
  }
  // `a` a lane on across both halves, the last lane of `previous` coming
  // into its first: the low half's top bytes go into the high half.
  template <std::size_t kBytes>
  static V shiftIn(V a, V previous) {
    return _mm256_alignr_epi8(a, _mm256_permute2x128_si256(a, previous, 0x03), 16 - kBytes);
  }
  template <std::size_t kWidth>
  static V unpackLo(V x, V y) {
    if (kWidth == 1) return _mm256_unpacklo_epi8(x, y);
    if (kWidth == 2) return _mm256_unpacklo_epi16(x, y);
    if (kWidth == 4) return _mm256_unpacklo_epi32(x, y);
    return _mm256_unpacklo_epi64(x, y);
  }
  template <std::size_t kWidth>
  static V unpackHi(V x, V y) {
    if (kWidth == 1) return _mm256_unpackhi_epi8(x, y);
    if (kWidth == 2) return _mm256_unpackhi_epi16(x, y);
    if (kWidth == 4) return _mm256_unpackhi_epi32(x, y);
    return _mm256_unpackhi_epi64(x, y);
  }
  static V add(V x, V y) { return _mm256_add_epi8(x, y); }
  static V sub(V x, V y) { return _mm256_sub_epi8(x, y); }
  static V subs(V x, V y) { return _mm256_subs_epu8(x, y); }
  static V adds(V x, V y) { return _mm256_adds_epu8(x, y); }
  static V avg(V x, V y) { return _mm256_avg_epu8(x, y); }
  static V min(V x, V y) { return _mm256_min_epu8(x, y); }
  static V cmpeq(V x, V y) { return _mm256_cmpeq_epi8(x, y); }
  static V cmpgt(V x, V y) { return _mm256_cmpgt_epi8(x, y); }
  static V andBits(V x, V y) { return _mm256_and_si256(x, y); }
  static V orBits(V x, V y) { return _mm256_or_si256(x, y); }
  static V xorBits(V x, V y) { return _mm256_xor_si256(x, y); }
  // x where the mask is set, else y.
  static V blend(V mask, V x, V y) { return _mm256_blendv_epi8(y, x, mask); }
};

// The lanes the decoder's groups are sized by.
static_assert(wavefront::Shape<Avx2, 1, kAvx2WavefrontRegisters>::kLanes ==
                      wavefrontLanes(Isa::kAvx2, 1) &&
                  wavefront::Shape<Avx2, 2, kAvx2WavefrontRegisters>::kLanes ==
                      wavefrontLanes(Isa::kAvx2, 2),
              "the pass has the lanes it is said to");

}  // namespace

void wavefrontAvx2(const Wavefront& rows) {
  if (rows.bpp == 1) {
    wavefront::pass<Avx2, 1, kAvx2WavefrontRegisters>(rows);
  } else {
    wavefront::pass<Avx2, 2, kAvx2WavefrontRegisters>(rows);
  }
}

void unfilterAvx2(int filter, unsigned char* out, const unsigned char* in,
                  const unsigned char* above, std::size_t rowBytes, std::size_t bpp) {
  if (kernel::byPixel(filter, out, in, above, rowBytes, bpp)) return;
  if (filter != 2) {
    unfilterPlain(filter, out, in, above, rowBytes, bpp);
    return;
  }
  std::size_t i = 0;
  for (; i + 32 <= rowBytes; i += 32) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(above + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_add_epi8(x, b));
  }
  for (; i < rowBytes; ++i) out[i] = static_cast<unsigned char>(in[i] + above[i]);
}

}  // namespace pngunfilter

#endif
