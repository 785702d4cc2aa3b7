// Makes a height map of fine ripples, for showing a detail normal map laid
// over a base one: diagonal waves a few pixels apart, that tile.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tools/png_write.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: make_ripples <height.png> <width> <height>\n", stderr);
    return 2;
  }
  const long width = std::atol(argv[2]);
  const long height = std::atol(argv[3]);
  if (width <= 0 || height <= 0) {
    std::fputs("make_ripples: the size must be positive\n", stderr);
    return 2;
  }
  const double pi = 3.14159265358979323846;
  std::vector<unsigned char> grey(static_cast<std::size_t>(width * height));
  for (long y = 0; y < height; ++y) {
    for (long x = 0; x < width; ++x) {
      // Whole periods across the image in each direction, so that it tiles.
      double wave = std::sin(2 * pi * (9.0 * x / width + 4.0 * y / height));
      grey[static_cast<std::size_t>(y * width + x)] =
          static_cast<unsigned char>(std::lround(127.5 + 127 * wave));
    }
  }
  if (!pngwrite::writeGrey(argv[1], width, height, grey)) {
    std::fputs("make_ripples: cannot write the image\n", stderr);
    return 1;
  }
  return 0;
}
