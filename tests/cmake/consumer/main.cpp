// Blends a 2 x 2 ramp with the installed library and checks a known pixel,
// from 8-bit heights through blendPass and from 16-bit heights through
// normweave::blend: the ramp's differences, 255 and 65535 levels, are the
// same slopes, so the pixels are the same.
#include <normweave/blend.h>
#include <normweave/operations.h>

#include <cstdint>
#include <cstdio>
#include <vector>

// Blends images held row after row without gaps: `heights` one byte a pixel,
// `normals` three (red, green, blue), rewritten in place.
void blendImage(const std::vector<unsigned char>& heights, std::vector<unsigned char>& normals,
                std::uint32_t width, std::uint32_t height, double scale, bool tiled) {
  std::vector<const unsigned char*> bumpRows(height);
  std::vector<unsigned char*> normalRows(height);
  for (std::uint32_t y = 0; y < height; ++y) {
    bumpRows[y] = heights.data() + std::size_t{y} * width;
    normalRows[y] = normals.data() + std::size_t{y} * width * 3;
  }
  normweave::blendPass(bumpRows.data(), normalRows.data(), width, height, scale, tiled);
}

int main() {
  std::vector<unsigned char> heights = {0, 255, 0, 255};
  std::vector<unsigned char> normals = {128, 128, 255, 128, 128, 255, 128, 128, 255, 128, 128, 255};
  blendImage(heights, normals, 2, 2, 1.0, false);
  const unsigned char* p = &normals[3 * 3];
  std::printf("pixel (1, 1): %d %d %d\n", p[0], p[1], p[2]);

  std::uint16_t wideBump[2][2] = {{0, 65535}, {0, 65535}};
  unsigned char wideRgb[2][6] = {{128, 128, 255, 128, 128, 255}, {128, 128, 255, 128, 128, 255}};
  const std::uint16_t* wideBumpRows[2] = {wideBump[0], wideBump[1]};
  unsigned char* wideNormalRows[2] = {wideRgb[0], wideRgb[1]};
  normweave::blend(wideBumpRows, wideNormalRows, 2, 2, 1.0, false);
  const unsigned char* q = &wideRgb[1][3];
  std::printf("pixel (1, 1) from 16-bit heights: %d %d %d\n", q[0], q[1], q[2]);
  bool same = q[0] == p[0] && q[1] == p[1] && q[2] == p[2];

  // A normal map from the ramp's heights: the left pixel's right neighbour
  // is 1 higher and, clamped, its left one as high as itself, so the central
  // slope is 0.5 and the normal normalize(-0.5, 0, 1).
  unsigned char made[2][6];
  const unsigned char* heightRows[2] = {&heights[0], &heights[2]};
  unsigned char* madeRows[2] = {made[0], made[1]};
  normweave::HeightOptions options;
  options.kernel = normweave::HeightKernel::kCentral;
  normweave::fromHeight(heightRows, madeRows, 2, 2, options);
  std::printf("normal from heights at (0, 0): %d %d %d\n", made[0][0], made[0][1], made[0][2]);
  bool fromHeights = made[0][0] == 70 && made[0][1] == 128 && made[0][2] == 242;
  return p[0] == 159 && p[1] == 139 && p[2] == 250 && same && fromHeights ? 0 : 1;
}
