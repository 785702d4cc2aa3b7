// Makes a fixture for measuring what a scale does: a flat 6 x 6 normal map
// (128, 128, 255) and a height map that is 0 in its first three columns and
// STEP in the other three ("columns"), or 0 in its first three rows and STEP
// below ("rows"). STEP 0 gives even heights.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/png_write.h"

int main(int argc, char** argv) {
  const bool rows = argc == 5 && std::strcmp(argv[4], "rows") == 0;
  const bool columns = argc == 5 && std::strcmp(argv[4], "columns") == 0;
  char* end = nullptr;
  const long step = argc == 5 ? std::strtol(argv[3], &end, 10) : -1;
  if ((!rows && !columns) || end == argv[3] || *end != '\0' || step < 0 || step > 255) {
    std::fputs("usage: make_step <normal.png> <height.png> <step 0..255> columns|rows\n", stderr);
    return 2;
  }
  const long size = 6;
  std::vector<unsigned char> rgb(3 * size * size);
  std::vector<unsigned char> grey(size * size);
  for (long y = 0; y < size; ++y) {
    for (long x = 0; x < size; ++x) {
      unsigned char* p = &rgb[3 * (y * size + x)];
      p[0] = 128;
      p[1] = 128;
      p[2] = 255;
      grey[y * size + x] = (rows ? y : x) < size / 2 ? 0 : static_cast<unsigned char>(step);
    }
  }
  if (!pngwrite::writeRgb(argv[1], size, size, rgb) ||
      !pngwrite::writeGrey(argv[2], size, size, grey)) {
    std::fputs("make_step: cannot write the images\n", stderr);
    return 1;
  }
  return 0;
}
