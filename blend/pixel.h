// The per-pixel steps of the blend, shared by every form of the pass.
#pragma once

#include <cmath>
#include <cstdint>

#include "blend/blend_internal.h"

namespace normweave::pixel {

/// The constants of one component depth: its largest value, the height step
/// (the double nearest 1 / max), the decoding step (nearest 2 / max) and the
/// quantization's factor, (max + 1) / 2.
template <typename T>
struct Depth;
template <>
struct Depth<unsigned char> {
  static constexpr int kMax = 255;
  static constexpr double kHeightStep = 1.0 / 255.0;
  static constexpr double kDecodeStep = 2.0 / 255.0;
  static constexpr double kHalf = 127.5;
};
template <>
struct Depth<std::uint16_t> {
  static constexpr int kMax = 65535;
  static constexpr double kHeightStep = 1.0 / 65535.0;
  static constexpr double kDecodeStep = 2.0 / 65535.0;
  static constexpr double kHalf = 32767.5;
};

inline constexpr double kOneOver255 = Depth<unsigned char>::kHeightStep;
inline constexpr double kTwoOver255 = Depth<unsigned char>::kDecodeStep;
// Angles of the flat normal (0, 0, 1).
inline const double kFlatXY = std::acos(0.0);
inline const double kFlatZ = std::acos(1.0);

/// The unit normal of the slope towards a window cell at offset (dx, dy)
/// whose height is `diff` steps of `step` below the centre's.
inline Vec3 slopeNormal(int dx, int dy, int diff, double scale, double step = kOneOver255) {
  double h = diff * step * scale;
  Vec3 v{static_cast<double>(dx), static_cast<double>(dy), h};
  normalize(v);
  double s = -v.z;
  Vec3 t{v.x * s, s * v.y, std::sqrt(v.y * v.y + v.x * v.x)};
  normalize(t);
  return t;
}

/// 0..max of T from -1..1; not-a-number gives 0.
template <typename T = unsigned char>
inline T quantize(double c) {
  if (std::isnan(c)) return 0;
  double k = std::floor((c + 1) * Depth<T>::kHalf);
  if (k > Depth<T>::kMax) return static_cast<T>(Depth<T>::kMax);
  if (k < 0) return 0;
  return static_cast<T>(k);
}

/// Combines the accumulated window normal with the stored normal in `rgb`
/// by adding angles, and stores the result back in `rgb`. With `greenUp`,
/// green is read and written as max - g, as if flipped before and after.
template <typename T>
inline void shade(Vec3 acc, T* rgb, bool greenUp = false) {
  constexpr double kStep = Depth<T>::kDecodeStep;
  constexpr int kMax = Depth<T>::kMax;
  normalize(acc);
  int green = greenUp ? kMax - rgb[1] : rgb[1];
  Vec3 m{rgb[0] * kStep - 1, green * kStep - 1, rgb[2] * kStep - 1};
  normalize(m);
  Vec3 o{std::cos(std::acos(acc.x) - kFlatXY + std::acos(m.x)),
         std::cos(std::acos(acc.y) - kFlatXY + std::acos(m.y)),
         std::cos(std::acos(acc.z) - kFlatZ + std::acos(m.z))};
  normalize(o);
  rgb[0] = quantize<T>(o.x);
  T g = quantize<T>(o.y);
  rgb[1] = greenUp ? static_cast<T>(kMax - g) : g;
  rgb[2] = quantize<T>(o.z);
}

}  // namespace normweave::pixel
