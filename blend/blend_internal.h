// The blend's own vector type and its plain reference pass; not installed.
#pragma once

#include <cstdint>

#include "normweave/blend.h"

namespace normweave {

/// A vector of three doubles.
struct Vec3 {
  double x;
  double y;
  double z;
};

/// Scales `v` to unit length; a vector of length exactly 0 is left as it is.
void normalize(Vec3& v);

/// The pass computed plainly, pixel by pixel, every slope afresh. The
/// reference that the fast pass must match byte for byte.
void blendPassReference(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
                        std::uint32_t width, std::uint32_t height, double scale, bool tiled);

/// Rows [first, last) of the pass over the whole `width` x `height` image,
/// the same bytes as blendPass gives them; other rows are left alone. Ranges
/// may be blended in any order and at once on different threads.
void blendPassRows(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
                   std::uint32_t width, std::uint32_t height, double scale, bool tiled,
                   std::uint32_t first, std::uint32_t last);

}  // namespace normweave
