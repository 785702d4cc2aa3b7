// The cost of a run without the blend: load both files and save the normal
// map unchanged, exactly as normweave does around its pass (its run in turn),
// libpng with zlib compressing the image data: the baseline.
#include <cstdio>

#include "app/save_whole.h"
#include "image/png_image.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: floor <normalmap> <bumpmap> <destination>\n", stderr);
    return 2;
  }
  PngImage normal;
  if (normal.load(argv[1]) != 0) return 1;
  PngImage bump;
  if (bump.load(argv[2]) != 0) return 1;
  return saveWhole(normal, argv[3], nullptr, IdatCompression::kLibpng);
}
