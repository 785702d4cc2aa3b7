// The vectorisable steps of the fast pass, on spans of pixels held as
// separate arrays of doubles, in one form per instruction set:
//  - units: a vector's unit vector (by the operations of normalize()) and
//    the sine of each component's angle, sqrt((1 - u) * (1 + u));
//  - combination: the renormalized angle sums of a window normal and a stored
//    normal from their components and sines, quantized and certified;
//  - interior: both steps and the window sums before them for a run of
//    pixels of 8-bit maps straight from their bytes, kept in registers.
// BOUND.md derives why a certified byte equals the plain pass's byte.
#pragma once

#include <cstddef>

namespace normweave::combine {

/// Pixels per span.
inline constexpr std::size_t kSpan = 256;
/// Counts passed to the forms are multiples of this (the widest group).
inline constexpr std::size_t kLanes = 4;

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

/// Pixels of 8-bit maps whose four window cells all lie inside the image,
/// each shaded from its bytes: the window sum from the run's slope tables,
/// by the pass's additions ((0, 0, 1) + upper-left, + upper, + left,
/// + centre), the stored normal from the decoding table, then the units and
/// the combination above, all by the same operations and so to the same
/// doubles. A certified pixel's bytes are replaced in place; the others are
/// left as they were and marked, for the plain operations.
struct Interior {
  const unsigned char* here;  // pixel i's height at here[i], its left cell's at here[i - 1]
  const unsigned char* up;    // its upper cell's height at up[i], the upper-left's at up[i - 1]
  unsigned char* rgb;         // pixel i's stored normal at rgb[3 i]
  // Slope tables as x y z triples, entry diff + 255 for a height difference
  // diff = c0 - n: (0, 0, 1) plus the upper-left cell's slope normal, the
  // upper cell's and the left cell's.
  const double* upLeft;
  const double* upper;
  const double* left;
  double centre[3];          // the pixel's own slope normal
  const double* decoded;     // 256 decoded components
  int greenMask;             // 255 reads and writes green as 255 - g (Y up), else 0
  unsigned char* certified;  // per pixel, whether its bytes were replaced
};

/// One instruction set's form of each step; each handles elements [0, count).
/// `interior` returns how many of its pixels were not certified.
struct Forms {
  void (*units)(const Units& span, std::size_t count);
  void (*combination)(const Combination& span, std::size_t count);
  void (*windows)(const Windows& span, std::size_t count);
  std::size_t (*interior)(const Interior& run, std::size_t count);
};

extern const Forms kScalar;
#if defined(__x86_64__)
extern const Forms kSse2;
extern const Forms kAvx;
#endif

}  // namespace normweave::combine
