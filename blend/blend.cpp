#include "normweave/blend.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "blend_internal.h"
#include "combine.h"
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

bool isaSupported(Isa isa) {
  switch (isa) {
    case Isa::kScalar:
      return true;
#if defined(__x86_64__)
    case Isa::kSse2:
      return true;
    case Isa::kAvx:
      return __builtin_cpu_supports("avx");
#else
    case Isa::kSse2:
    case Isa::kAvx:
      return false;
#endif
  }
  return false;
}

Isa bestIsa() {
  static const Isa best = isaSupported(Isa::kAvx)    ? Isa::kAvx
                          : isaSupported(Isa::kSse2) ? Isa::kSse2
                                                     : Isa::kScalar;
  return best;
}

const char* isaName(Isa isa) {
  switch (isa) {
    case Isa::kScalar:
      return "scalar";
    case Isa::kSse2:
      return "sse2";
    case Isa::kAvx:
      return "avx";
  }
  return "?";
}

namespace {

using Combiner = void (*)(const combine::Span&, std::size_t);

Combiner combinerFor(Isa isa) {
#if defined(__x86_64__)
  if (isa == Isa::kAvx) return combine::avx;
  if (isa == Isa::kSse2) return combine::sse2;
#endif
  (void)isa;
  return combine::scalar;
}

// Within one run a window cell's slope normal depends only on the cell's
// offset and on the height difference c0 - n (-255..255), so it is computed
// once per offset and difference, by the very same operations. A stored
// byte's decoded component likewise depends on the byte alone.
struct Tables {
  explicit Tables(double scale) : upLeft(511), up(511), left(511) {
    for (int diff = -255; diff <= 255; ++diff) {
      upLeft[diff + 255] = slopeNormal(-1, -1, diff, scale);
      up[diff + 255] = slopeNormal(0, -1, diff, scale);
      left[diff + 255] = slopeNormal(-1, 0, diff, scale);
    }
    // The pixel itself: (0, 0, 0) for a finite scale, not-a-number otherwise.
    centre = slopeNormal(0, 0, 0, scale);
    for (int byte = 0; byte < 256; ++byte) decoded[byte] = byte * pixel::kTwoOver255 - 1;
  }
  // On the heap: the pass must run on a small stack.
  std::vector<Vec3> upLeft;
  std::vector<Vec3> up;
  std::vector<Vec3> left;
  Vec3 centre;
  double decoded[256];
};

inline void add(Vec3& acc, const Vec3& t) {
  acc.x += t.x;
  acc.y += t.y;
  acc.z += t.z;
}

// One thread's arrays for a span of pixels, allocated once per thread.
class Workspace {
 public:
  Workspace() : values_(12 * combine::kSpan), certified_(combine::kSpan) {
    constexpr std::size_t n = combine::kSpan;
    double* v = values_.data();
    ax = v;
    ay = v + n;
    az = v + 2 * n;
    mx_ = v + 3 * n;
    my_ = v + 4 * n;
    mz_ = v + 5 * n;
    span_ = {ax, ay, az, mx_, my_, mz_, v + 6 * n, v + 7 * n, v + 8 * n, certified_.data()};
  }

  // Window sums of the span's pixels, filled by the caller.
  double* ax;
  double* ay;
  double* az;

  /// Shades the `count` (at most kSpan) pixels at `rgb` whose window sums are
  /// in ax, ay, az. Returns how many were not certified.
  std::size_t shadeSpan(Combiner combiner, const Tables& tables, unsigned char* rgb,
                        std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const unsigned char* p = rgb + 3 * i;
      mx_[i] = tables.decoded[p[0]];
      my_[i] = tables.decoded[p[1]];
      mz_[i] = tables.decoded[p[2]];
    }
    // Padding lanes hold a flat normal; their results are not used.
    std::size_t padded = (count + combine::kLanes - 1) / combine::kLanes * combine::kLanes;
    for (std::size_t i = count; i < padded; ++i) {
      ax[i] = mx_[i] = 0;
      ay[i] = my_[i] = 0;
      az[i] = mz_[i] = 1;
    }
    combiner(span_, padded);
    std::size_t fallbacks = 0;
    for (std::size_t i = 0; i < count; ++i) {
      unsigned char* p = rgb + 3 * i;
      if (certified_[i]) {
        p[0] = static_cast<unsigned char>(span_.kx[i]);
        p[1] = static_cast<unsigned char>(span_.ky[i]);
        p[2] = static_cast<unsigned char>(span_.kz[i]);
      } else {
        shade(Vec3{ax[i], ay[i], az[i]}, p);
        ++fallbacks;
      }
    }
    return fallbacks;
  }

 private:
  std::vector<double> values_;
  std::vector<unsigned char> certified_;
  double* mx_;
  double* my_;
  double* mz_;
  combine::Span span_;
};

// Blends rows [first, last) and returns how many pixels were not certified.
// Cells above the top row or left of the first column wrap when tiled and add
// their raw offset otherwise; `up` is null where the row above lies outside
// and is not wrapped to.
std::uint64_t blendRows(const Tables& tables, Combiner combiner,
                        const unsigned char* const* bumpRows, unsigned char* const* normalRows,
                        std::uint32_t width, std::uint32_t height, bool tiled, std::uint32_t first,
                        std::uint32_t last) {
  Workspace work;
  std::uint64_t fallbacks = 0;
  for (std::uint32_t y = first; y < last; ++y) {
    const unsigned char* here = bumpRows[y];
    const unsigned char* up = y > 0 ? bumpRows[y - 1] : (tiled ? bumpRows[height - 1] : nullptr);
    unsigned char* rgb = normalRows[y];
    for (std::uint32_t start = 0; start < width; start += combine::kSpan) {
      std::uint32_t end = width - start < combine::kSpan ? width : start + combine::kSpan;
      std::uint32_t x = start;
      if (x == 0) {
        // First column: its left neighbours lie outside.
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
        work.ax[0] = acc.x;
        work.ay[0] = acc.y;
        work.az[0] = acc.z;
        x = 1;
      }
      if (up) {
        for (; x < end; ++x) {
          int c0 = here[x];
          Vec3 acc{0, 0, 1};
          add(acc, tables.upLeft[c0 - up[x - 1] + 255]);
          add(acc, tables.up[c0 - up[x] + 255]);
          add(acc, tables.left[c0 - here[x - 1] + 255]);
          add(acc, tables.centre);
          work.ax[x - start] = acc.x;
          work.ay[x - start] = acc.y;
          work.az[x - start] = acc.z;
        }
      } else {
        // Top row, not tiled: both upper cells lie outside.
        for (; x < end; ++x) {
          int c0 = here[x];
          Vec3 acc{0, 0, 1};
          acc.x += -1;
          acc.y += -1;
          acc.x += 0;
          acc.y += -1;
          add(acc, tables.left[c0 - here[x - 1] + 255]);
          add(acc, tables.centre);
          work.ax[x - start] = acc.x;
          work.ay[x - start] = acc.y;
          work.az[x - start] = acc.z;
        }
      }
      fallbacks += work.shadeSpan(combiner, tables, rgb + 3 * std::size_t{start}, end - start);
    }
  }
  return fallbacks;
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

std::uint64_t blendPassWith(Isa isa, const unsigned char* const* bumpRows,
                            unsigned char* const* normalRows, std::uint32_t width,
                            std::uint32_t height, double scale, bool tiled, unsigned threads) {
  if (width == 0 || height == 0) return 0;
  const Tables tables(scale);
  const Combiner combiner = combinerFor(isa);
  unsigned bands = threads < 1 ? 1 : threads;
  if (bands > height) bands = height;

  // Every output pixel depends only on the read-only bump map and its own
  // stored normal, so bands can be blended in any order.
  auto bandStart = [&](unsigned band) {
    return static_cast<std::uint32_t>(std::uint64_t{height} * band / bands);
  };
  std::vector<std::uint64_t> fallbacks(bands);
  auto blendBand = [&](unsigned band) {
    fallbacks[band] = blendRows(tables, combiner, bumpRows, normalRows, width, height, tiled,
                                bandStart(band), bandStart(band + 1));
  };
  std::vector<std::thread> workers;
  workers.reserve(bands - 1);
  for (unsigned band = 1; band < bands; ++band) {
    try {
      workers.emplace_back(blendBand, band);
    } catch (const std::system_error&) {
      // No thread to be had (a process or memory limit): blend the band here.
      blendBand(band);
    }
  }
  blendBand(0);
  for (std::thread& worker : workers) worker.join();
  std::uint64_t total = 0;
  for (std::uint64_t count : fallbacks) total += count;
  return total;
}

std::size_t shadePixels(Isa isa, const Vec3& window, unsigned char* rgb, std::size_t count) {
  const Tables tables(0.0);
  Workspace work;
  std::size_t fallbacks = 0;
  for (std::size_t start = 0; start < count; start += combine::kSpan) {
    std::size_t n = count - start < combine::kSpan ? count - start : combine::kSpan;
    for (std::size_t i = 0; i < n; ++i) {
      work.ax[i] = window.x;
      work.ay[i] = window.y;
      work.az[i] = window.z;
    }
    fallbacks += work.shadeSpan(combinerFor(isa), tables, rgb + 3 * start, n);
  }
  return fallbacks;
}

void blendPassThreads(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
                      std::uint32_t width, std::uint32_t height, double scale, bool tiled,
                      unsigned threads) {
  blendPassWith(bestIsa(), bumpRows, normalRows, width, height, scale, tiled, threads);
}

void blendPass(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
               std::uint32_t width, std::uint32_t height, double scale, bool tiled) {
  std::uint64_t useful = std::uint64_t{width} * height / kPixelsPerThread + 1;
  unsigned threads = usableProcessors();
  if (threads > useful) threads = static_cast<unsigned>(useful);
  blendPassThreads(bumpRows, normalRows, width, height, scale, tiled, threads);
}

}  // namespace normweave
