// The forms of the row filter choice, one an instruction set, for the
// choice's own dispatch and for the tests that compare them. Not installed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu/isa.h"

namespace pngfilters {

using normweave::Isa;

/// The instruction sets the filter sums have a form for, narrowest first.
/// kPlain is the reference and the fallback; kSse2 and kAvx2 exist on x86
/// builds only. Every form takes any `bpp`: the vector forms read the left neighbours
/// with unaligned loads `bpp` bytes back, so they vectorise every pixel size,
/// and leave to the plain loop the first `bpp` bytes (no left neighbour) and
/// the tail shorter than one vector.
inline constexpr Isa kFilterIsas[] = {Isa::kPlain, Isa::kSse2, Isa::kAvx2};

/// The form chooseRowFilter uses: AVX2, else SSE2, else plain; decided once.
Isa bestFilterIsa();

/// The sum of magnitudes (min(v, 256 - v) a byte) of a row's bytes filtered
/// each way: None, Sub, Up, Average, Paeth.
struct FilterSums {
  std::uint64_t of[5] = {0, 0, 0, 0, 0};
};

/// The five sums of `row` below `above` in `isa`'s form, which must be
/// supported.
FilterSums rowFilterSumsWith(Isa isa, const unsigned char* row, const unsigned char* above,
                             std::size_t rowBytes, std::size_t bpp);

/// The filter the sums choose: the smallest, the earliest of equal ones.
int filterOfSums(const FilterSums& sums);

/// chooseRowFilter in `isa`'s form, which must be supported.
int chooseRowFilterWith(Isa isa, const unsigned char* row, const unsigned char* above,
                        std::size_t rowBytes, std::size_t bpp);

// The plain arithmetic, shared by every form for the bytes it does not
// vectorise. Static, so that each file has its own copy: one compiled in
// the AVX2 file with AVX2 instructions must never be the one the linker
// keeps for the others.

// A filtered byte's cost: its distance from zero, read as signed.
static inline std::uint32_t byteCost(unsigned v) { return v < 128 ? v : 256 - v; }

static inline int paethPredictor(int a, int b, int c) {
  int p = b - c;
  int pc = a - c;
  int pa = p < 0 ? -p : p;
  int pb = pc < 0 ? -pc : pc;
  pc = (p + pc) < 0 ? -(p + pc) : p + pc;
  return (pa <= pb && pa <= pc) ? a : (pb <= pc) ? b : c;
}

/// Adds bytes [from, to) of the row to `sums`, one byte at a time; the first
/// `bpp` bytes have no left neighbour (a = c = 0, Paeth predicts b).
static inline void addPlainSums(FilterSums& sums, const unsigned char* row,
                                const unsigned char* above, std::size_t from, std::size_t to,
                                std::size_t bpp) {
  std::uint64_t none = 0, sub = 0, up = 0, avg = 0, paeth = 0;
  for (std::size_t i = from; i < to; ++i) {
    int x = row[i];
    int b = above[i];
    int a = i >= bpp ? row[i - bpp] : 0;
    int c = i >= bpp ? above[i - bpp] : 0;
    none += byteCost(static_cast<unsigned>(x));
    sub += byteCost(static_cast<unsigned>(x - a) & 0xff);
    up += byteCost(static_cast<unsigned>(x - b) & 0xff);
    avg += byteCost(static_cast<unsigned>(x - (a + b) / 2) & 0xff);
    paeth += byteCost(static_cast<unsigned>(x - (i >= bpp ? paethPredictor(a, b, c) : b)) & 0xff);
  }
  sums.of[0] += none;
  sums.of[1] += sub;
  sums.of[2] += up;
  sums.of[3] += avg;
  sums.of[4] += paeth;
}

#if NORMWEAVE_X86
// In png_filters_sse2.cpp and png_filters_avx2.cpp, each built for its
// instruction set; called only where it is supported.
void addSse2Sums(FilterSums& sums, const unsigned char* row, const unsigned char* above,
                 std::size_t rowBytes, std::size_t bpp);
void addAvx2Sums(FilterSums& sums, const unsigned char* row, const unsigned char* above,
                 std::size_t rowBytes, std::size_t bpp);
#endif

}  // namespace pngfilters
