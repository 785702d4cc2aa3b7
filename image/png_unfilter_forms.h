// The forms of undoing a row filter, one an instruction set, for the
// decoder's own dispatch and for the tests that compare them. Not installed.
#pragma once

#include <cstddef>

#include "cpu/isa.h"

namespace pngunfilter {

using normweave::Isa;

/// The instruction sets undoing a filter has a form for, narrowest first:
/// kPlain, the reference and fallback (a row at a time, always), and on x86
/// builds kSse2 (a pixel at a time for Sub, Average and Paeth, 16 bytes at a
/// time for Up; a pass of many rows of 1- or 2-byte pixels) and kAvx2 (the
/// same, Up 32 bytes at a time and the pass in vectors twice as wide).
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

/// Rows of 1- or 2-byte pixels to unfilter together, one to each of the
/// lanes of a form's pass (wavefrontLanes()): lane 0 holds the row above the
/// others, decoded, and is treated as filtered with None; lanes 1 to
/// `lanes` - 1 the rows to unfilter, each filtered with its filter (0 to 4)
/// and written to its `out` row. Lanes from `lanes` on are not in use. Every
/// lane has an `in` row, and every `in` and non-null `out` row has
/// kWavefrontBefore bytes before its `pixels` * `bpp` bytes and
/// kWavefrontAfter after them that the pass may read and write; those before
/// the `in` rows of lanes 1 to `lanes` - 1 are zeros. Lane 0's and the
/// unused lanes' `out` rows may be null.
struct Wavefront {
  const unsigned char* const* in;
  unsigned char* const* out;
  const unsigned char* filters;
  std::size_t lanes;
  std::size_t pixels;
  std::size_t bpp;
};

inline constexpr std::size_t kWavefrontBefore = 64;
inline constexpr std::size_t kWavefrontAfter = 96;

/// The vectors a step of each form's pass takes.
inline constexpr std::size_t kSse2WavefrontRegisters = 4;
inline constexpr std::size_t kAvx2WavefrontRegisters = 2;

/// The lanes of `isa`'s pass for pixels of `bpp` bytes, at most 64; 0 when
/// it has none (the plain form, other pixels).
constexpr std::size_t wavefrontLanes(Isa isa, std::size_t bpp) {
  if (bpp != 1 && bpp != 2) return 0;
  switch (isa) {
    case Isa::kSse2:
      return 16 / bpp * kSse2WavefrontRegisters;
    case Isa::kAvx2:
      return 32 / bpp * kAvx2WavefrontRegisters;
    default:
      return 0;
  }
}

/// `isa`'s pass, which must be supported and have one (wavefrontLanes()).
void wavefrontWith(Isa isa, const Wavefront& rows);

void unfilterPlain(int filter, unsigned char* out, const unsigned char* in,
                   const unsigned char* above, std::size_t rowBytes, std::size_t bpp);
#if NORMWEAVE_X86
void unfilterSse2(int filter, unsigned char* out, const unsigned char* in,
                  const unsigned char* above, std::size_t rowBytes, std::size_t bpp);
void unfilterAvx2(int filter, unsigned char* out, const unsigned char* in,
                  const unsigned char* above, std::size_t rowBytes, std::size_t bpp);
void wavefrontSse2(const Wavefront& rows);
void wavefrontAvx2(const Wavefront& rows);
#endif

}  // namespace pngunfilter
