// Writes a noise-like pair for benchmarks: random heights and random stored
// colours, the content on which no memo helps.
//
//   make_noise <normal.png> <height.png> <width> <height> [seed]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tools/png_write.h"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fputs("usage: make_noise <normal.png> <height.png> <width> <height> [seed]\n", stderr);
    return 2;
  }
  long width = std::atol(argv[3]);
  long height = std::atol(argv[4]);
  if (width < 1 || height < 1 || width > 65535 || height > 65535) {
    std::fputs("make_noise: width and height must be 1..65535\n", stderr);
    return 2;
  }
  unsigned long long state = argc == 6 ? std::strtoull(argv[5], nullptr, 10) : 1;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned char>(state >> 56);
  };
  std::vector<unsigned char> rgb(3 * width * height);
  std::vector<unsigned char> grey(width * height);
  for (unsigned char& b : rgb) b = next();
  for (unsigned char& b : grey) b = next();
  if (!pngwrite::writeRgb(argv[1], width, height, rgb) ||
      !pngwrite::writeGrey(argv[2], width, height, grey)) {
    std::fputs("make_noise: cannot write the images\n", stderr);
    return 1;
  }
  return 0;
}
