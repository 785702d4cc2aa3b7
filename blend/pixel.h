// The per-pixel steps of the blend, shared by every form of the pass.
#pragma once

#include <cmath>

#include "blend_internal.h"

namespace normweave::pixel {

inline constexpr double kOneOver255 = 1.0 / 255.0;
inline constexpr double kTwoOver255 = 2.0 / 255.0;
// Angles of the flat normal (0, 0, 1).
inline const double kFlatXY = std::acos(0.0);
inline const double kFlatZ = std::acos(1.0);

/// The unit normal of the slope towards a window cell at offset (dx, dy)
/// whose height is `diff` below the centre's.
inline Vec3 slopeNormal(int dx, int dy, int diff, double scale) {
  double h = diff * kOneOver255 * scale;
  Vec3 v{static_cast<double>(dx), static_cast<double>(dy), h};
  normalize(v);
  double s = -v.z;
  Vec3 t{v.x * s, s * v.y, std::sqrt(v.y * v.y + v.x * v.x)};
  normalize(t);
  return t;
}

/// 0..255 from -1..1; not-a-number gives 0.
inline unsigned char quantize(double c) {
  if (std::isnan(c)) return 0;
  double k = std::floor((c + 1) * 127.5);
  if (k > 255) return 255;
  if (k < 0) return 0;
  return static_cast<unsigned char>(k);
}

/// Combines the accumulated window normal with the stored normal in `rgb`
/// by adding angles, and stores the result back in `rgb`.
inline void shade(Vec3 acc, unsigned char* rgb) {
  normalize(acc);
  Vec3 m{rgb[0] * kTwoOver255 - 1, rgb[1] * kTwoOver255 - 1, rgb[2] * kTwoOver255 - 1};
  normalize(m);
  Vec3 o{std::cos(std::acos(acc.x) - kFlatXY + std::acos(m.x)),
         std::cos(std::acos(acc.y) - kFlatXY + std::acos(m.y)),
         std::cos(std::acos(acc.z) - kFlatZ + std::acos(m.z))};
  normalize(o);
  rgb[0] = quantize(o.x);
  rgb[1] = quantize(o.y);
  rgb[2] = quantize(o.z);
}

}  // namespace normweave::pixel
