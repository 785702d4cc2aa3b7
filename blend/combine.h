// The certified combination of window normals with stored normals, on spans
// of pixels held as separate arrays of doubles, in one form per instruction
// set. See BOUND.md for why a certified byte equals the plain pass's byte.
#pragma once

#include <cstddef>

namespace normweave::combine {

/// Pixels per span; spans are padded to a multiple of kLanes.
inline constexpr std::size_t kSpan = 256;
/// The widest group any form processes at once.
inline constexpr std::size_t kLanes = 4;

/// One span of pixels: inputs are the window sums (the accumulated window
/// normal before normalization) and the decoded stored normal before
/// normalization; outputs are the quantized components (0..255, as doubles)
/// and whether each pixel is certified. Where it is not, the outputs are
/// meaningless and the pixel must be shaded by the plain operations.
struct Span {
  const double* ax;
  const double* ay;
  const double* az;
  const double* mx;
  const double* my;
  const double* mz;
  double* kx;
  double* ky;
  double* kz;
  unsigned char* certified;
};

/// Each form handles pixels [0, count) of `span`; `count` is a multiple of kLanes.
void scalar(const Span& span, std::size_t count);
#if defined(__x86_64__)
void sse2(const Span& span, std::size_t count);
void avx(const Span& span, std::size_t count);
#endif

}  // namespace normweave::combine
