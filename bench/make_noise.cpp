// Writes a noise normal map and height map: the worst case for the encoder.
//   make_noise <normal.png> <height.png> <width> <height>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "png_write.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: make_noise <normal.png> <height.png> <width> <height>\n", stderr);
    return 2;
  }
  auto width = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  auto height = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
  std::size_t pixels = std::size_t{width} * height;
  std::mt19937 generator(1);
  std::vector<unsigned char> rgb(3 * pixels);
  std::vector<unsigned char> grey(pixels);
  for (unsigned char& b : rgb) b = static_cast<unsigned char>(generator() >> 24);
  for (unsigned char& b : grey) b = static_cast<unsigned char>(generator() >> 24);
  return pngwrite::writeRgb(argv[1], width, height, rgb) &&
                 pngwrite::writeGrey(argv[2], width, height, grey)
             ? 0
             : 1;
}
