// Writes a seed corpus for the fuzzer: small valid PNG files of every colour
// type and bit depth, plain and interlaced.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/png_write.h"

// Writes 30 files into the directory named by the sole argument, 15 pairs of colour type and
// depth, each with and without interlacing; a failed write is counted and the rest still go on, so
// the exit status is 1 if any failed and 2 for wrong usage.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_seeds <directory>\n", stderr);
    return 2;
  }
  struct Format {
    int colorType;
    std::vector<int> depths;
  };
  const Format formats[] = {
      {0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
  const std::uint32_t width = 5;
  const std::uint32_t height = 4;
  int failures = 0;
  for (const Format& format : formats) {
    for (int depth : format.depths) {
      for (bool interlaced : {false, true}) {
        pngwrite::Options options;
        options.colorType = format.colorType;
        options.bitDepth = depth;
        options.interlaced = interlaced;
        // A full palette for the depth, so that every index the pixel bytes can hold has an entry:
        // depth 2 gives 4 entries for indices 0 to 3.
        options.paletteSize = format.colorType == 3 ? (1 << depth) : 0;
        std::size_t bytes = pngwrite::rowBytes(width, options) * height;
        std::vector<unsigned char> pixels(bytes);
        // The cast wraps modulo 256: byte 5 is 272, stored as 16.
        for (std::size_t i = 0; i < bytes; ++i) pixels[i] = static_cast<unsigned char>(i * 53 + 7);
        std::string name = std::string(argv[1]) + "/seed-" + std::to_string(format.colorType) +
                           "-" + std::to_string(depth) + (interlaced ? "-i" : "-n") + ".png";
        if (!pngwrite::write(name, width, height, pixels, options)) ++failures;
      }
    }
  }
  return failures == 0 ? 0 : 1;
}
