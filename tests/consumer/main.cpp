// Blends a 2 x 2 ramp with the installed library and checks a known pixel.
#include <normweave/blend.h>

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
  return p[0] == 159 && p[1] == 139 && p[2] == 250 ? 0 : 1;
}
