// Makes a procedural normal map (bevelled tiles) and height map (ripples and
// scratches) of any size, for the shipped example and for benchmarks.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tools/png_write.h"

namespace {

unsigned char encode(double c) {
  long v = std::lround((c + 1) * 127.5);
  return static_cast<unsigned char>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// A small reproducible grain in -1..1, like the fine detail of a scanned surface.
double grain(long x, long y) {
  unsigned long h =
      static_cast<unsigned long>(x) * 73856093UL ^ static_cast<unsigned long>(y) * 19349663UL;
  h = (h ^ (h >> 13)) * 0x5bd1e995UL;
  h ^= h >> 15;
  return static_cast<double>(h & 1023) / 511.5 - 1;
}

// Tiles of `tile` pixels, gently domed, with a bevel of an eighth of the tile
// on every edge and a fine grain all over.
void tileNormal(long x, long y, long tile, unsigned char* rgb) {
  long bevel = tile / 8 > 0 ? tile / 8 : 1;
  long u = x % tile;
  long v = y % tile;
  double nx = 0.25 * (static_cast<double>(u) / tile - 0.5) + 0.01 * grain(x, y);
  double ny = 0.25 * (static_cast<double>(v) / tile - 0.5) + 0.01 * grain(y, x);
  if (u < bevel) nx = -0.6;
  if (u >= tile - bevel) nx = 0.6;
  if (v < bevel) ny = -0.6;
  if (v >= tile - bevel) ny = 0.6;
  double nz = std::sqrt(std::fmax(0.0, 1 - nx * nx - ny * ny));
  rgb[0] = encode(nx);
  rgb[1] = encode(ny);
  rgb[2] = encode(nz);
}

unsigned char heightAt(long x, long y, long width, long height) {
  const double pi = 3.14159265358979323846;
  double fx = static_cast<double>(x) / width;
  double fy = static_cast<double>(y) / height;
  double dx = fx - 0.5;
  double dy = fy - 0.5;
  double rings = std::cos(std::sqrt(dx * dx + dy * dy) * 2 * pi * 9);
  double waves = std::sin((fx * 3 + fy * 5) * 2 * pi) * std::cos(fy * 2 * pi * 4);
  // A few straight scratches, each a narrow groove.
  double scratch = 0;
  for (int i = 0; i < 5; ++i) {
    double a = 0.7 + i * 0.9;
    double d = std::fabs((fx - 0.1 * i) * std::sin(a) - (fy - 0.2) * std::cos(a));
    if (d < 0.004) scratch -= 1.2;
  }
  double h = 0.5 + 0.22 * rings + 0.18 * waves + 0.15 * scratch;
  long v = std::lround(h * 255);
  return static_cast<unsigned char>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: make_textures <normal.png> <height.png> <width> <height>\n", stderr);
    return 2;
  }
  long width = std::atol(argv[3]);
  long height = std::atol(argv[4]);
  if (width < 1 || height < 1 || width > 65535 || height > 65535) {
    std::fputs("make_textures: width and height must be 1..65535\n", stderr);
    return 2;
  }
  long tile = width / 8 > 4 ? width / 8 : 4;
  std::vector<unsigned char> rgb(3 * width * height);
  std::vector<unsigned char> grey(width * height);
  for (long y = 0; y < height; ++y) {
    for (long x = 0; x < width; ++x) {
      tileNormal(x, y, tile, &rgb[3 * (y * width + x)]);
      grey[y * width + x] = heightAt(x, y, width, height);
    }
  }
  if (!pngwrite::writeRgb(argv[1], width, height, rgb) ||
      !pngwrite::writeGrey(argv[2], width, height, grey)) {
    std::fputs("make_textures: cannot write the images\n", stderr);
    return 1;
  }
  return 0;
}
