// The forms of undoing a row filter, one an instruction set, for the
// decoder's own dispatch and for the tests that compare them. Not installed.
#pragma once

#include <cstddef>

#include "cpu/isa.h"

namespace pngunfilter {

using normweave::Isa;

/// The instruction sets undoing a filter has a form for, narrowest first:
/// kPlain, the reference and fallback, and on x86 builds kSse2 (a pixel at a
/// time for Sub, Average and Paeth, 16 bytes at a time for Up) and kAvx2 (the
/// same, and Up 32 bytes at a time).
inline constexpr Isa kUnfilterIsas[] = {Isa::kPlain, Isa::kSse2, Isa::kAvx2};

/// The widest supported form; decided once.
Isa bestUnfilterIsa();

/// A row's size: its bytes and the bytes of a pixel.
struct RowShape {
  std::size_t bytes;
  std::size_t bpp;
};

/// unfilterRow() in `isa`'s form, which must be supported.
void unfilterRowWith(Isa isa, int filter, unsigned char* out, const unsigned char* in,
                     const unsigned char* above, RowShape shape);

void unfilterPlain(int filter, unsigned char* out, const unsigned char* in,
                   const unsigned char* above, std::size_t rowBytes, std::size_t bpp);
#if NORMWEAVE_X86
void unfilterSse2(int filter, unsigned char* out, const unsigned char* in,
                  const unsigned char* above, std::size_t rowBytes, std::size_t bpp);
void unfilterAvx2(int filter, unsigned char* out, const unsigned char* in,
                  const unsigned char* above, std::size_t rowBytes, std::size_t bpp);
#endif

}  // namespace pngunfilter
