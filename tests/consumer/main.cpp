// Blends a 2 x 2 ramp with the installed library and checks a known pixel.
#include <normweave/blend.h>

#include <cstdio>

int main() {
  unsigned char bump[2][2] = {{0, 255}, {0, 255}};
  unsigned char rgb[2][6] = {{128, 128, 255, 128, 128, 255}, {128, 128, 255, 128, 128, 255}};
  const unsigned char* bumpRows[2] = {bump[0], bump[1]};
  unsigned char* normalRows[2] = {rgb[0], rgb[1]};
  normweave::blendPass(bumpRows, normalRows, 2, 2, 1.0, false);
  const unsigned char* p = &rgb[1][3];
  std::printf("pixel (1, 1): %d %d %d\n", p[0], p[1], p[2]);
  return p[0] == 159 && p[1] == 139 && p[2] == 250 ? 0 : 1;
}
