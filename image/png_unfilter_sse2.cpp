// Undoing a row filter with SSE2: Up 16 bytes at a time; and many rows of
// 1- or 2-byte pixels at once, 16 bytes to a vector.
#include "cpu/isa.h"
#if NORMWEAVE_X86

#include "image/png_unfilter_kernel.h"
#include "image/png_unfilter_wavefront.h"

namespace pngunfilter {

namespace {

// The operations wavefront::pass is built from, with one row's 16 bytes to a vector. The AVX2
// file's struct has the same names, so a change to what one means must be made in both.
struct Sse2 {
  using V = __m128i;
  static V zero() { return _mm_setzero_si128(); }
  static V set1(char x) { return _mm_set1_epi8(x); }
  static V loadBytes(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  // Takes a list of row pointers as the AVX2 form does, but a vector here is filled from one row,
  // so p[1] is not read.
  static V load(const unsigned char* const* p) { return loadBytes(p[0]); }
  static void store(unsigned char* const* p, V x) {
    // A null row is skipped: lane 0 and the unused lanes may have no output.
    if (p[0]) _mm_storeu_si128(reinterpret_cast<__m128i*>(p[0]), x);
  }
  // `a` a lane on, the last lane of `previous` coming into its first.
  template <std::size_t kBytes>
  static V shiftIn(V a, V previous) {
    // With kBytes 1, bytes 0 to 14 of `a` move to 1 to 15 and byte 15 of `previous` lands in byte
    // 0.
    return _mm_or_si128(_mm_slli_si128(a, kBytes), _mm_srli_si128(previous, 16 - kBytes));
  }
  template <std::size_t kWidth>
  static V unpackLo(V x, V y) {
    if (kWidth == 1) return _mm_unpacklo_epi8(x, y);
    if (kWidth == 2) return _mm_unpacklo_epi16(x, y);
    if (kWidth == 4) return _mm_unpacklo_epi32(x, y);
    return _mm_unpacklo_epi64(x, y);
  }
  template <std::size_t kWidth>
  static V unpackHi(V x, V y) {
    if (kWidth == 1) return _mm_unpackhi_epi8(x, y);
    if (kWidth == 2) return _mm_unpackhi_epi16(x, y);
    if (kWidth == 4) return _mm_unpackhi_epi32(x, y);
    return _mm_unpackhi_epi64(x, y);
  }
  static V add(V x, V y) { return _mm_add_epi8(x, y); }
  static V sub(V x, V y) { return _mm_sub_epi8(x, y); }
  static V subs(V x, V y) { return _mm_subs_epu8(x, y); }
  static V adds(V x, V y) { return _mm_adds_epu8(x, y); }
  static V avg(V x, V y) { return _mm_avg_epu8(x, y); }
  static V min(V x, V y) { return _mm_min_epu8(x, y); }
  static V cmpeq(V x, V y) { return _mm_cmpeq_epi8(x, y); }
  // Signed, unlike subs, adds, avg and min: a byte of 200 counts as -56, so it is not greater than
  // 100.
  static V cmpgt(V x, V y) { return _mm_cmpgt_epi8(x, y); }
  static V andBits(V x, V y) { return _mm_and_si128(x, y); }
  static V orBits(V x, V y) { return _mm_or_si128(x, y); }
  static V xorBits(V x, V y) { return _mm_xor_si128(x, y); }
  // x where the mask is set, else y.
  static V blend(V mask, V x, V y) {
    // Chosen bit by bit, so each mask byte must be 0 or 0xff, as cmpeq and cmpgt give; 0x80 would
    // mix x and y.
    return _mm_or_si128(_mm_and_si128(mask, x), _mm_andnot_si128(mask, y));
  }
};

// The lanes the decoder's groups are sized by.
static_assert(wavefront::Shape<Sse2, 1, kSse2WavefrontRegisters>::kLanes ==
                      wavefrontLanes(Isa::kSse2, 1) &&
                  wavefront::Shape<Sse2, 2, kSse2WavefrontRegisters>::kLanes ==
                      wavefrontLanes(Isa::kSse2, 2),
              "the pass has the lanes it is said to");

}  // namespace

void wavefrontSse2(const Wavefront& rows) {
  // Any size but 1 is taken as 2, so callers must first check that wavefrontLanes() is not 0.
  if (rows.bpp == 1) {
    wavefront::pass<Sse2, 1, kSse2WavefrontRegisters>(rows);
  } else {
    wavefront::pass<Sse2, 2, kSse2WavefrontRegisters>(rows);
  }
}

void unfilterSse2(int filter, unsigned char* out, const unsigned char* in,
                  const unsigned char* above, std::size_t rowBytes, std::size_t bpp) {
  // False means nothing was written: the filter is None or Up, the pixel size has no kernel, or
  // the row is not whole pixels.
  if (kernel::byPixel(filter, out, in, above, rowBytes, bpp)) return;
  if (filter != 2) {
    unfilterPlain(filter, out, in, above, rowBytes, bpp);
    return;
  }
  std::size_t i = 0;
  // Up needs no left neighbour, so 16 bytes are independent. For 40 bytes this stops at i = 32,
  // leaving 8 to the loop below.
  for (; i + 16 <= rowBytes; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_add_epi8(x, b));
  }
  for (; i < rowBytes; ++i) out[i] = static_cast<unsigned char>(in[i] + above[i]);
}

}  // namespace pngunfilter

#endif
