// The pass computed plainly, pixel by pixel: the reference for the fast pass.
#include <cmath>

#include "blend/blend_internal.h"
#include "blend/pixel.h"

namespace normweave {

using pixel::shade;
using pixel::slopeNormal;

// Scales v to length 1 in place. A zero vector stays zero, which is what the pixel's own cell at
// offset (0, 0) gives slopeNormal.
void normalize(Vec3& v) {
  double length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  if (length == 0) return;
  double r = 1 / length;
  v.x *= r;
  v.y *= r;
  v.z *= r;
}

// Rewrites normals in place; each pixel reads only its own normal and the untouched heights, so
// pixel order does not matter.
template <typename Bump, typename Normal>
void blendPassReference(const PassRows<Bump, Normal>& rows, const PassSettings& settings) {
  const Bump* const* bumpRows = rows.bump;
  const std::uint32_t width = rows.width;
  const std::uint32_t height = rows.height;
  const double scale = settings.scale;
  const Edges edges = settings.edges;
  const double step = pixel::Depth<Bump>::kHeightStep;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      int c0 = bumpRows[y][x];
      // Cells are added upper-left, upper, left, centre; another order could round differently.
      Vec3 acc{0, 0, 1};
      for (int dy = -1; dy <= 0; ++dy) {
        for (int dx = -1; dx <= 0; ++dx) {
          // At pixel (0, 0) tilted edges add (-1, -1), (0, -1) and (-1, 0), so acc is (-2, -2, 1)
          // before the centre.
          bool outside = (dy < 0 && y == 0) || (dx < 0 && x == 0);
          if (outside && edges == Edges::kTilt) {
            acc.x += dx;
            acc.y += dy;
            continue;
          }
          // Wrapped to the far side, or clamped to the cell inside.
          const bool wrap = edges == Edges::kWrap;
          // With height 4, the cell above row 0 is row 3 when wrapped, row 0 when clamped.
          std::uint32_t row = dy == 0 ? y : (y > 0 ? y - 1 : (wrap ? height - 1 : 0));
          std::uint32_t column = dx == 0 ? x : (x > 0 ? x - 1 : (wrap ? width - 1 : 0));
          Vec3 t = slopeNormal(dx, dy, c0 - bumpRows[row][column], scale, step);
          acc.x += t.x;
          acc.y += t.y;
          acc.z += t.z;
        }
      }
      // Widened first, since 3 * x wraps in 32 bits from x = 1431655766.
      shade(acc, rows.normal[y] + 3 * std::size_t{x}, settings.green == Green::kUp);
    }
  }
}

// The template's body is in this source file, so other files can link only against the pairs
// instantiated here.
template void blendPassReference(const PassRows<unsigned char, unsigned char>&,
                                 const PassSettings&);
template void blendPassReference(const PassRows<std::uint16_t, unsigned char>&,
                                 const PassSettings&);
template void blendPassReference(const PassRows<unsigned char, std::uint16_t>&,
                                 const PassSettings&);
template void blendPassReference(const PassRows<std::uint16_t, std::uint16_t>&,
                                 const PassSettings&);

}  // namespace normweave
