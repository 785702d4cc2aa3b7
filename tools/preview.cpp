// Renders a normal map lit by one directional light from the upper left
// (plain Lambert shading on a clay colour), to judge a normal map by eye.
// Green is read as Y down: a normal with green above 128 leans toward the
// bottom of the image, so the light's (-0.5, -0.5) comes from the upper left.
#include <cmath>
#include <cstdio>
#include <vector>

#include "image/png_image.h"
#include "tools/png_write.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: preview <normalmap.png> <out.png>\n", stderr);
    return 2;
  }
  PngImage normal;
  if (normal.load(argv[1]) != 0 || !normal.format().sameSamples(kRgb8)) {
    std::fputs("preview: the normal map must be an 8-bit RGB PNG\n", stderr);
    return 1;
  }
  const double light[3] = {-0.5, -0.5, 0.7071067811865476};
  const double clay[3] = {235, 215, 190};
  const double ambient = 0.12;
  std::uint32_t width = normal.format().width;
  std::uint32_t height = normal.height();
  std::vector<unsigned char> rgb(3 * std::size_t{width} * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const unsigned char* row = normal.rows()[y];
    for (std::uint32_t x = 0; x < width; ++x) {
      double n[3];
      for (int k = 0; k < 3; ++k) n[k] = row[3 * x + k] * (2.0 / 255.0) - 1;
      double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      double lambert = 0;
      if (length > 0) {
        lambert = (n[0] * light[0] + n[1] * light[1] + n[2] * light[2]) / length;
        if (lambert < 0) lambert = 0;
      }
      double shade = ambient + (1 - ambient) * lambert;
      for (int k = 0; k < 3; ++k) {
        rgb[3 * (std::size_t{y} * width + x) + k] =
            static_cast<unsigned char>(std::lround(clay[k] * shade));
      }
    }
  }
  if (!pngwrite::writeRgb(argv[2], width, height, rgb)) {
    std::fputs("preview: cannot write the picture\n", stderr);
    return 1;
  }
  return 0;
}
