// The two vectorisable steps of the fast pass, on spans of pixels held as
// separate arrays of doubles, in one form per instruction set:
//  - units: a vector's unit vector (by the operations of normalize()) and
//    the sine of each component's angle, sqrt((1 - u) * (1 + u));
//  - combination: the renormalized angle sums of a window normal and a stored
//    normal from their components and sines, quantized and certified.
// BOUND.md derives why a certified byte equals the plain pass's byte.
#pragma once

#include <cstddef>

#include "cpu/isa.h"

namespace normweave::combine {

/// Pixels per span.
inline constexpr std::size_t kSpan = 256;
/// Counts passed to the forms are multiples of this (the widest group).
inline constexpr std::size_t kLanes = 8;

struct Units {
  const double* in[3];  // x, y, z, not normalized
  double* unit[3];
  double* sine[3];
};

/// Inputs are the unit window normal b and the unit stored normal m with
/// their sines; outputs are the quantized components (0..max, as doubles)
/// and whether each pixel is certified. Where it is not, the outputs are
/// meaningless and the pixel must be shaded by the plain operations. The
/// quantization is floor((c + 1) * half), certified below `top` = max + 1:
/// 127.5 and 256 for 8 bits, 32767.5 and 65536 for 16.
struct Combination {
  const double* b[3];
  const double* sb[3];
  const double* m[3];
  const double* sm[3];
  double* k[3];
  unsigned char* certified;
  double half = 127.5;
  double top = 256.0;
};

/// Window sums of pixels inside the image (all four cells present), from
/// the height differences c0 - n towards the upper-left, upper and left
/// cells, by exactly the operations of pixel::slopeNormal and the pass's
/// additions: (0, 0, 1) + upper-left + upper + left + centre. Used for
/// 16-bit heights, whose slopes are too many to look up fast. Every
/// operation is a correctly rounded product, sum, quotient or square root,
/// so each form gives the plain code's bits.
struct Windows {
  const double* diff[3];  // upper-left, upper, left; integers
  double* sum[3];         // x, y, z
  double step;            // the height step, 1 / max
  double scale;
  double centre[3];  // the pixel's own slope normal
};

/// One instruction set's form of each step; each handles elements [0, count).
struct Forms {
  void (*units)(const Units& span, std::size_t count);
  void (*combination)(const Combination& span, std::size_t count);
  void (*windows)(const Windows& span, std::size_t count);
};

extern const Forms kPlain;
#if NORMWEAVE_X86
extern const Forms kSse2;
extern const Forms kAvx;
extern const Forms kAvx512;
#endif

}  // namespace normweave::combine
