// Makes a test pattern for judging which way a scale tilts: a flat normal
// map (128, 128, 255) and a height map of one smooth dome, bright in the
// middle and black around it.
#include <cmath>
#include <cstdio>
#include <vector>

#include "tools/png_write.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: make_pattern <normal.png> <height.png>\n", stderr);
    return 2;
  }
  const long size = 128;
  const long centre = size / 2;
  const double radius = 44;
  std::vector<unsigned char> rgb(3 * size * size);
  std::vector<unsigned char> grey(size * size);
  for (long y = 0; y < size; ++y) {
    for (long x = 0; x < size; ++x) {
      double dx = (x - centre + 0.5) / radius;
      double dy = (y - centre + 0.5) / radius;
      double r2 = dx * dx + dy * dy;
      unsigned char* p = &rgb[3 * (y * size + x)];
      p[0] = 128;
      p[1] = 128;
      p[2] = 255;
      grey[y * size + x] =
          r2 < 1 ? static_cast<unsigned char>(std::lround(255 * std::sqrt(1 - r2))) : 0;
    }
  }
  if (!pngwrite::writeRgb(argv[1], size, size, rgb) ||
      !pngwrite::writeGrey(argv[2], size, size, grey)) {
    std::fputs("make_pattern: cannot write the images\n", stderr);
    return 1;
  }
  return 0;
}
