#include "png_filters.h"

#include <cstdint>

namespace {

// A filtered byte's cost: its distance from zero, read as signed.
inline std::uint32_t cost(unsigned v) { return v < 128 ? v : 256 - v; }

inline int paethPredictor(int a, int b, int c) {
  int p = b - c;
  int pc = a - c;
  int pa = p < 0 ? -p : p;
  int pb = pc < 0 ? -pc : pc;
  pc = (p + pc) < 0 ? -(p + pc) : p + pc;
  return (pa <= pb && pa <= pc) ? a : (pb <= pc) ? b : c;
}

}  // namespace

// The sums are those of libpng's png_write_find_filter, computed whole: its
// early stop only ends a sum already too large to win.
int chooseRowFilter(const unsigned char* row, const unsigned char* above, std::size_t rowBytes,
                    std::size_t bpp) {
  std::uint64_t none = 0, sub = 0, up = 0, avg = 0, paeth = 0;
  for (std::size_t i = 0; i < rowBytes; ++i) {
    int x = row[i];
    int b = above[i];
    int a = i >= bpp ? row[i - bpp] : 0;
    int c = i >= bpp ? above[i - bpp] : 0;
    none += cost(static_cast<unsigned>(x));
    sub += cost(static_cast<unsigned>(x - a) & 0xff);
    up += cost(static_cast<unsigned>(x - b) & 0xff);
    avg += cost(static_cast<unsigned>(x - (a + b) / 2) & 0xff);
    paeth += cost(static_cast<unsigned>(x - (i >= bpp ? paethPredictor(a, b, c) : b)) & 0xff);
  }
  int best = 0;
  std::uint64_t least = none;
  const std::uint64_t sums[] = {sub, up, avg, paeth};
  for (int f = 0; f < 4; ++f) {
    if (sums[f] < least) {
      least = sums[f];
      best = f + 1;
    }
  }
  return best;
}
