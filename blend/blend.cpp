#include "normweave/blend.h"

#include <sched.h>

#include <cmath>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "blend_internal.h"
#include "pixel.h"

namespace normweave {

using pixel::shade;
using pixel::slopeNormal;

void normalize(Vec3& v) {
  double length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  if (length == 0) return;
  double r = 1 / length;
  v.x *= r;
  v.y *= r;
  v.z *= r;
}

void blendPassReference(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
                        std::uint32_t width, std::uint32_t height, double scale, bool tiled) {
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      int c0 = bumpRows[y][x];
      Vec3 acc{0, 0, 1};
      for (int dy = -1; dy <= 0; ++dy) {
        for (int dx = -1; dx <= 0; ++dx) {
          bool outside = (dy < 0 && y == 0) || (dx < 0 && x == 0);
          if (outside && !tiled) {
            acc.x += dx;
            acc.y += dy;
            continue;
          }
          std::uint32_t row = dy == 0 ? y : (y == 0 ? height - 1 : y - 1);
          std::uint32_t column = dx == 0 ? x : (x == 0 ? width - 1 : x - 1);
          Vec3 t = slopeNormal(dx, dy, c0 - bumpRows[row][column], scale);
          acc.x += t.x;
          acc.y += t.y;
          acc.z += t.z;
        }
      }
      shade(acc, normalRows[y] + 3 * std::size_t{x});
    }
  }
}

namespace {

// Within one run a window cell's slope normal depends only on the cell's
// offset and on the height difference c0 - n (-255..255), so it is computed
// once per offset and difference, by the very same operations.
struct SlopeTables {
  explicit SlopeTables(double scale) {
    for (int diff = -255; diff <= 255; ++diff) {
      upLeft[diff + 255] = slopeNormal(-1, -1, diff, scale);
      up[diff + 255] = slopeNormal(0, -1, diff, scale);
      left[diff + 255] = slopeNormal(-1, 0, diff, scale);
    }
    // The pixel itself: (0, 0, 0) for a finite scale, not-a-number otherwise.
    centre = slopeNormal(0, 0, 0, scale);
  }
  Vec3 upLeft[511];
  Vec3 up[511];
  Vec3 left[511];
  Vec3 centre;
};

// A direct-mapped memo of angle triples by a key of at most 31 bits. Smooth
// textures repeat the same windows and the same stored colours over and over,
// and the angles are pure functions of them, so a hit gives the same bits as
// computing them again.
class AngleCache {
 public:
  AngleCache() {
    for (std::uint32_t& key : keys_) key = kEmpty;
  }

  template <typename Compute>
  const Vec3& get(std::uint32_t key, Compute compute) {
    std::uint32_t slot = (key * 2654435761u) >> (32 - kBits);
    if (keys_[slot] != key) {
      keys_[slot] = key;
      angles_[slot] = compute();
    }
    return angles_[slot];
  }

 private:
  static constexpr int kBits = 11;
  static constexpr std::uint32_t kEmpty = 0xffffffffu;
  std::uint32_t keys_[1u << kBits];
  Vec3 angles_[1u << kBits];
};

inline void add(Vec3& acc, const Vec3& t) {
  acc.x += t.x;
  acc.y += t.y;
  acc.z += t.z;
}

// Blends rows [first, last). Cells above the top row or left of the first
// column wrap when tiled and add their raw offset otherwise; `up` is null
// where the row above lies outside and is not wrapped to.
void blendRows(const SlopeTables& tables, const unsigned char* const* bumpRows,
               unsigned char* const* normalRows, std::uint32_t width, std::uint32_t height,
               bool tiled, std::uint32_t first, std::uint32_t last) {
  AngleCache windows;
  AngleCache colours;
  for (std::uint32_t y = first; y < last; ++y) {
    const unsigned char* here = bumpRows[y];
    const unsigned char* up = y > 0 ? bumpRows[y - 1] : (tiled ? bumpRows[height - 1] : nullptr);
    unsigned char* rgb = normalRows[y];

    // First column: its left neighbours lie outside.
    {
      int c0 = here[0];
      Vec3 acc{0, 0, 1};
      if (tiled) {
        add(acc, tables.upLeft[c0 - up[width - 1] + 255]);
      } else {
        acc.x += -1;
        acc.y += -1;
      }
      if (up) {
        add(acc, tables.up[c0 - up[0] + 255]);
      } else {
        acc.x += 0;
        acc.y += -1;
      }
      if (tiled) {
        add(acc, tables.left[c0 - here[width - 1] + 255]);
      } else {
        acc.x += -1;
        acc.y += 0;
      }
      add(acc, tables.centre);
      shade(acc, rgb);
    }

    if (up) {
      for (std::uint32_t x = 1; x < width; ++x) {
        int c0 = here[x];
        int upLeft = c0 - up[x - 1] + 255;
        int upper = c0 - up[x] + 255;
        int left = c0 - here[x - 1] + 255;
        // Inside the image the window is fixed by its three differences.
        std::uint32_t windowKey = static_cast<std::uint32_t>(upLeft | upper << 9 | left << 18);
        const Vec3& bump = windows.get(windowKey, [&] {
          Vec3 acc{0, 0, 1};
          add(acc, tables.upLeft[upLeft]);
          add(acc, tables.up[upper]);
          add(acc, tables.left[left]);
          add(acc, tables.centre);
          return pixel::bumpAngles(acc);
        });
        unsigned char* pixel = rgb + 3 * std::size_t{x};
        std::uint32_t colourKey =
            std::uint32_t{pixel[0]} | std::uint32_t{pixel[1]} << 8 | std::uint32_t{pixel[2]} << 16;
        const Vec3& stored = colours.get(colourKey, [&] { return pixel::storedAngles(pixel); });
        pixel::storeCombined(bump, stored, pixel);
      }
    } else {
      // Top row, not tiled: both upper cells lie outside.
      for (std::uint32_t x = 1; x < width; ++x) {
        int c0 = here[x];
        Vec3 acc{0, 0, 1};
        acc.x += -1;
        acc.y += -1;
        acc.x += 0;
        acc.y += -1;
        add(acc, tables.left[c0 - here[x - 1] + 255]);
        add(acc, tables.centre);
        shade(acc, rgb + 3 * std::size_t{x});
      }
    }
  }
}

// The processors this process may run on (so that taskset and CPU sets are
// honoured), or the machine's count where that cannot be read.
unsigned usableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::thread::hardware_concurrency();
}

// Below this many pixels a second thread costs more than it saves.
constexpr std::uint64_t kPixelsPerThread = 1 << 16;

}  // namespace

void blendPassThreads(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
                      std::uint32_t width, std::uint32_t height, double scale, bool tiled,
                      unsigned threads) {
  if (width == 0 || height == 0) return;
  const SlopeTables tables(scale);
  unsigned bands = threads < 1 ? 1 : threads;
  if (bands > height) bands = height;

  // Every output pixel depends only on the read-only bump map and its own
  // stored normal, so bands can be blended in any order.
  auto bandStart = [&](unsigned band) {
    return static_cast<std::uint32_t>(std::uint64_t{height} * band / bands);
  };
  std::vector<std::thread> workers;
  workers.reserve(bands - 1);
  for (unsigned band = 1; band < bands; ++band) {
    try {
      workers.emplace_back(blendRows, std::cref(tables), bumpRows, normalRows, width, height, tiled,
                           bandStart(band), bandStart(band + 1));
    } catch (const std::system_error&) {
      // No thread to be had (a process or memory limit): blend the band here.
      blendRows(tables, bumpRows, normalRows, width, height, tiled, bandStart(band),
                bandStart(band + 1));
    }
  }
  blendRows(tables, bumpRows, normalRows, width, height, tiled, 0, bandStart(1));
  for (std::thread& worker : workers) worker.join();
}

void blendPassRows(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
                   std::uint32_t width, std::uint32_t height, double scale, bool tiled,
                   std::uint32_t first, std::uint32_t last) {
  if (last > height) last = height;
  if (width == 0 || first >= last) return;
  const SlopeTables tables(scale);
  blendRows(tables, bumpRows, normalRows, width, height, tiled, first, last);
}

void blendPass(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
               std::uint32_t width, std::uint32_t height, double scale, bool tiled) {
  std::uint64_t useful = std::uint64_t{width} * height / kPixelsPerThread + 1;
  unsigned threads = usableProcessors();
  if (threads > useful) threads = static_cast<unsigned>(useful);
  blendPassThreads(bumpRows, normalRows, width, height, scale, tiled, threads);
}

}  // namespace normweave
