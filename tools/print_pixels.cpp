// Prints every pixel of an 8-bit RGB PNG as a line "x y red green blue",
// row by row from the top, for scripts that measure the tool's output.
#include <cstdint>
#include <cstdio>

#include "image/png_image.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: print_pixels <image.png>\n", stderr);
    return 2;
  }
  PngImage image;
  if (image.load(argv[1]) != 0 || !image.format().sameSamples(kRgb8)) {
    std::fputs("print_pixels: the image must be an 8-bit RGB PNG\n", stderr);
    return 1;
  }
  for (std::uint32_t y = 0; y < image.height(); ++y) {
    const unsigned char* row = image.rows()[y];
    for (std::uint32_t x = 0; x < image.format().width; ++x) {
      const unsigned char* pixel = row + 3 * std::size_t{x};
      std::printf("%u %u %d %d %d\n", x, y, pixel[0], pixel[1], pixel[2]);
    }
  }
  return 0;
}
