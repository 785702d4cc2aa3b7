// SHA-256's blocks with x86's SHA extensions: two rounds an instruction,
// the message schedule four words at a time. Built for SHA and SSE4.1, and
// called only where the processor has both.
#include <immintrin.h>

#include "batch/sha256_blocks.h"

namespace batch {
namespace {

// The working words as the instructions take them: ABEF and CDGH.
struct Words {
  __m128i abef;
  __m128i cdgh;
};

// One block: sixteen groups of four rounds, each group's message words
// m[g % 4], the schedule for the groups ahead made as the rounds go.
void compress(Words& s, const unsigned char* data) {
  const __m128i bigEndian = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  const Words saved = s;
  __m128i m[4];
  for (int g = 0; g < 16; ++g) {
    __m128i& current = m[g & 3];
    __m128i& previous = m[(g + 3) & 3];
    if (g < 4) {
      current = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                     data + 16 * static_cast<std::size_t>(g))),
                                 bigEndian);
    }
    __m128i words = _mm_add_epi32(current, _mm_load_si128(reinterpret_cast<const __m128i*>(
                                               kSha256Rounds + 4 * static_cast<std::size_t>(g))));
    s.cdgh = _mm_sha256rnds2_epu32(s.cdgh, s.abef, words);
    if (g >= 3 && g <= 14) {
      __m128i& next = m[(g + 1) & 3];
      next = _mm_add_epi32(next, _mm_alignr_epi8(current, previous, 4));
      next = _mm_sha256msg2_epu32(next, current);
    }
    words = _mm_shuffle_epi32(words, 0x0e);
    s.abef = _mm_sha256rnds2_epu32(s.abef, s.cdgh, words);
    if (g >= 1 && g <= 12) previous = _mm_sha256msg1_epu32(previous, current);
  }
  s.abef = _mm_add_epi32(s.abef, saved.abef);
  s.cdgh = _mm_add_epi32(s.cdgh, saved.cdgh);
}

}  // namespace

void sha256BlocksShaNi(std::uint32_t* state, const unsigned char* data, std::size_t blocks) {
  // state[0..7] is A to H; the instructions hold ABEF and CDGH, A and C highest.
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
  Words s{_mm_alignr_epi8(cdab, efgh, 8), _mm_blend_epi16(efgh, cdab, 0xf0)};
  for (std::size_t i = 0; i < blocks; ++i) compress(s, data + 64 * i);
  const __m128i feba = _mm_shuffle_epi32(s.abef, 0x1b);
  const __m128i dchg = _mm_shuffle_epi32(s.cdgh, 0xb1);
  dcba = _mm_blend_epi16(feba, dchg, 0xf0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

}  // namespace batch
