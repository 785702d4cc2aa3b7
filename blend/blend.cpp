#include "normweave/blend.h"

#include <sched.h>

#include <atomic>
#include <cmath>
#include <memory>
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
#if defined(__x86_64__)
  // Every x86-64 processor has SSE2.
  return isa != Isa::kAvx || __builtin_cpu_supports("avx");
#else
  return isa == Isa::kScalar;
#endif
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

const combine::Forms& formsFor(Isa isa) {
#if defined(__x86_64__)
  if (isa == Isa::kAvx) return combine::kAvx;
  if (isa == Isa::kSse2) return combine::kSse2;
#endif
  (void)isa;
  return combine::kScalar;
}

// Within one run a window cell's slope normal depends only on the cell's
// offset and on the height difference c0 - n (-255..255), so it is computed
// once per offset and difference, by the very same operations. A stored
// byte's decoded component likewise depends on the byte alone.
struct Tables {
  explicit Tables(double scale) : upLeft(511), up(511), left(511) {
    for (int diff = -255; diff <= 255; ++diff) {
      // The upper-left cell is the first one added to (0, 0, 1): its entry
      // holds that sum, by the same additions.
      Vec3 t = slopeNormal(-1, -1, diff, scale);
      upLeft[diff + 255] = Vec3{0 + t.x, 0 + t.y, 1 + t.z};
      up[diff + 255] = slopeNormal(0, -1, diff, scale);
      left[diff + 255] = slopeNormal(-1, 0, diff, scale);
    }
    // The pixel itself: (0, 0, 0) for a finite scale, not-a-number otherwise.
    centre = slopeNormal(0, 0, 0, scale);
    for (int byte = 0; byte < 256; ++byte) decoded[byte] = byte * pixel::kTwoOver255 - 1;
  }
  // On the heap: the pass must run on a small stack.
  std::vector<Vec3> upLeft;  // (0, 0, 1) plus the cell's slope normal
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

// A direct-mapped memo of a unit vector and its sines by a key of at most
// 31 bits. Smooth textures repeat the same windows and the same stored
// colours over and over, and these values are pure functions of them, so a
// hit gives the same bits as computing them again.
class Memo {
 public:
  Memo() : keys_(kSize, kEmpty), values_(6 * std::size_t{kSize}) {}

  static std::uint32_t slotOf(std::uint32_t key) { return (key * 2654435761u) >> (32 - kBits); }
  bool holds(std::uint32_t slot, std::uint32_t key) const { return keys_[slot] == key; }
  const double* values(std::uint32_t slot) const { return &values_[6 * std::size_t{slot}]; }
  double* claim(std::uint32_t slot, std::uint32_t key) {
    keys_[slot] = key;
    return &values_[6 * std::size_t{slot}];
  }

 private:
  static constexpr int kBits = 10;
  static constexpr std::uint32_t kSize = 1u << kBits;
  static constexpr std::uint32_t kEmpty = 0xffffffffu;
  std::vector<std::uint32_t> keys_;
  std::vector<double> values_;
};

// Where a span's units come from: the memo, with the misses computed in a
// batch, or (when the memo keeps missing, as on noise) computed for every
// pixel. Memo use is tried again every few spans.
class MemoUse {
 public:
  bool direct() const { return direct_ && spans_ % 16 != 0; }
  void next(bool usedMemo, std::size_t misses, std::size_t count) {
    ++spans_;
    if (usedMemo) direct_ = 2 * misses > count;
  }

 private:
  bool direct_ = false;
  unsigned spans_ = 0;
};

constexpr std::size_t kN = combine::kSpan;

// Offsets of the arrays of a span in a thread's buffer, kN doubles each.
enum Region : std::size_t {
  kB = 0,                // unit window normal, x y z
  kSb = 3 * kN,          // its sines
  kM = 6 * kN,           // unit stored normal
  kSm = 9 * kN,          // its sines
  kK = 12 * kN,          // quantized components
  kWindowIn = 15 * kN,   // window sums to compute units of
  kWindowOut = 18 * kN,  // their units and sines
  kColourIn = 24 * kN,   // decoded colours to compute units of
  kColourOut = 27 * kN,  // their units and sines
  kRegions = 33 * kN
};

// A batch of vectors whose units are computed together: for each, the pixel
// of the span it belongs to and the memo slot and key it is kept under.
struct Batch {
  Batch() : pixel(kN), slot(kN), key(kN) {}
  std::vector<std::uint16_t> pixel;
  std::vector<std::uint32_t> slot;
  std::vector<std::uint32_t> key;
};

inline std::size_t padded(std::size_t count) {
  return (count + combine::kLanes - 1) / combine::kLanes * combine::kLanes;
}

// Everything one thread needs, allocated once per thread (on the heap: the
// pass must run on a small stack).
class RowBlender {
 public:
  RowBlender(const Tables& tables, const combine::Forms& forms, std::uint32_t width,
             std::uint32_t height, bool tiled)
      : tables_(tables),
        forms_(forms),
        width_(width),
        height_(height),
        tiled_(tiled),
        values_(kRegions),
        certified_(kN) {
    double* v = values_.data();
    for (int c = 0; c < 3; ++c) {
      combination_.b[c] = v + kB + c * kN;
      combination_.sb[c] = v + kSb + c * kN;
      combination_.m[c] = v + kM + c * kN;
      combination_.sm[c] = v + kSm + c * kN;
      combination_.k[c] = v + kK + c * kN;
    }
    combination_.certified = certified_.data();
  }

  /// Shades `count` pixels at `rgb` that all have the window sum `window`;
  /// returns how many were not certified.
  std::uint64_t pixels(const Vec3& window, unsigned char* rgb, std::size_t count) {
    fixed_ = &window;
    std::uint64_t fallbacks = 0;
    for (std::size_t start = 0; start < count; start += kN) {
      std::size_t n = count - start < kN ? count - start : kN;
      fallbacks += span(rgb + 3 * start, 0, static_cast<std::uint32_t>(n));
    }
    fixed_ = nullptr;
    return fallbacks;
  }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  /// Blends row y; returns how many of its pixels were not certified.
  std::uint64_t row(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
                    std::uint32_t y) {
    here_ = bumpRows[y];
    up_ = y > 0 ? bumpRows[y - 1] : (tiled_ ? bumpRows[height_ - 1] : nullptr);
    unsigned char* rgb = normalRows[y];
    std::uint64_t fallbacks = 0;
    for (std::uint32_t start = 0; start < width_; start += kN) {
      std::uint32_t end = width_ - start < kN ? width_ : start + static_cast<std::uint32_t>(kN);
      fallbacks += span(rgb, start, end);
    }
    return fallbacks;
  }

 private:
  // The window sum of pixel x of the current row, for any x.
  Vec3 windowSum(std::uint32_t x) const {
    if (fixed_) return *fixed_;
    int c0 = here_[x];
    Vec3 acc{0, 0, 1};
    if (x > 0 || tiled_) {
      std::uint32_t left = x > 0 ? x - 1 : width_ - 1;
      if (up_) {
        acc = tables_.upLeft[c0 - up_[left] + 255];
        add(acc, tables_.up[c0 - up_[x] + 255]);
      } else {
        // Top row, not tiled: both upper cells lie outside.
        acc.x += -1;
        acc.y += -1;
        acc.x += 0;
        acc.y += -1;
      }
      add(acc, tables_.left[c0 - here_[left] + 255]);
    } else {
      // First column, not tiled: its left neighbours lie outside.
      acc.x += -1;
      acc.y += -1;
      if (up_) {
        add(acc, tables_.up[c0 - up_[0] + 255]);
      } else {
        acc.x += 0;
        acc.y += -1;
      }
      acc.x += -1;
      acc.y += 0;
    }
    add(acc, tables_.centre);
    return acc;
  }

  static void put(double* in, std::size_t j, const Vec3& v) {
    in[j] = v.x;
    in[kN + j] = v.y;
    in[2 * kN + j] = v.z;
  }

  // Units of `count` vectors in `in`, into `unitOut` and the sines after it.
  void units(double* in, double* unitOut, std::size_t count) {
    for (std::size_t j = count; j < padded(count); ++j) put(in, j, Vec3{0, 0, 1});
    combine::Units batch{{in, in + kN, in + 2 * kN},
                         {unitOut, unitOut + kN, unitOut + 2 * kN},
                         {unitOut + 3 * kN, unitOut + 4 * kN, unitOut + 5 * kN}};
    forms_.units(batch, padded(count));
  }

  // Computes a batch's units, hands them to their pixels' arrays at `target`
  // (units, then sines) and keeps them in the memo.
  void resolve(Batch& batch, std::size_t count, double* in, double* out, double* target,
               Memo& memo) {
    if (count == 0) return;
    units(in, out, count);
    for (std::size_t j = 0; j < count; ++j) {
      std::size_t i = batch.pixel[j];
      double* kept = memo.claim(batch.slot[j], batch.key[j]);
      for (std::size_t c = 0; c < 6; ++c) {
        double value = out[c * kN + j];
        target[c * kN + i] = value;
        kept[c] = value;
      }
    }
  }

  static void copy(const double* kept, double* target, std::size_t i) {
    for (std::size_t c = 0; c < 6; ++c) target[c * kN + i] = kept[c];
  }

  void windowUnits(std::uint32_t start, std::uint32_t end) {
    double* v = values_.data();
    std::uint32_t x = start;
    bool memo = !windowUse_.direct() && (fixed_ || up_);
    if (!memo) {
      for (; x < end; ++x) put(v + kWindowIn, x - start, windowSum(x));
      units(v + kWindowIn, v + kB, end - start);
      windowUse_.next(false, 0, 0);
      return;
    }
    std::size_t misses = 0;
    auto miss = [&](std::size_t i, std::uint32_t slot, std::uint32_t key, const Vec3& acc) {
      put(v + kWindowIn, misses, acc);
      windowBatch_.pixel[misses] = static_cast<std::uint16_t>(i);
      windowBatch_.slot[misses] = slot;
      windowBatch_.key[misses] = key;
      ++misses;
    };
    if (fixed_) {
      std::uint32_t slot = Memo::slotOf(kFixedKey);
      for (; x < end; ++x) {
        if (windows_.holds(slot, kFixedKey)) {
          copy(windows_.values(slot), v + kB, x - start);
        } else {
          miss(x - start, slot, kFixedKey, *fixed_);
        }
      }
    } else {
      if (x == 0) {
        // The first column's window is not kept: its entry can never be found.
        miss(0, Memo::slotOf(0), kEmptyKey, windowSum(0));
        x = 1;
      }
      for (; x < end; ++x) {
        // Inside the image the window is fixed by its three differences.
        int c0 = here_[x];
        int upLeft = c0 - up_[x - 1] + 255;
        int upper = c0 - up_[x] + 255;
        int left = c0 - here_[x - 1] + 255;
        auto key = static_cast<std::uint32_t>(upLeft | upper << 9 | left << 18);
        std::uint32_t slot = Memo::slotOf(key);
        if (windows_.holds(slot, key)) {
          copy(windows_.values(slot), v + kB, x - start);
        } else {
          miss(x - start, slot, key, windowSum(x));
        }
      }
    }
    resolve(windowBatch_, misses, v + kWindowIn, v + kWindowOut, v + kB, windows_);
    windowUse_.next(true, misses, end - start);
  }

  void colourUnits(const unsigned char* rgb, std::size_t count) {
    double* v = values_.data();
    const double* decoded = tables_.decoded;
    if (colourUse_.direct()) {
      for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* p = rgb + 3 * i;
        put(v + kColourIn, i, Vec3{decoded[p[0]], decoded[p[1]], decoded[p[2]]});
      }
      units(v + kColourIn, v + kM, count);
      colourUse_.next(false, 0, 0);
      return;
    }
    std::size_t misses = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const unsigned char* p = rgb + 3 * i;
      std::uint32_t key =
          std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
      std::uint32_t slot = Memo::slotOf(key);
      if (colours_.holds(slot, key)) {
        copy(colours_.values(slot), v + kM, i);
      } else {
        put(v + kColourIn, misses, Vec3{decoded[p[0]], decoded[p[1]], decoded[p[2]]});
        colourBatch_.pixel[misses] = static_cast<std::uint16_t>(i);
        colourBatch_.slot[misses] = slot;
        colourBatch_.key[misses] = key;
        ++misses;
      }
    }
    resolve(colourBatch_, misses, v + kColourIn, v + kColourOut, v + kM, colours_);
    colourUse_.next(true, misses, count);
  }

  std::uint64_t span(unsigned char* rgb, std::uint32_t start, std::uint32_t end) {
    std::size_t count = end - start;
    unsigned char* first = rgb + 3 * std::size_t{start};
    windowUnits(start, end);
    colourUnits(first, count);

    // Padding lanes hold flat normals; their results are not used.
    double* v = values_.data();
    for (std::size_t i = count; i < padded(count); ++i) {
      for (std::size_t c = 0; c < 3; ++c) {
        double flat = c == 2 ? 1 : 0;
        v[kB + c * kN + i] = v[kM + c * kN + i] = flat;
        v[kSb + c * kN + i] = v[kSm + c * kN + i] = 1 - flat;
      }
    }
    forms_.combination(combination_, padded(count));

    std::uint64_t fallbacks = 0;
    for (std::size_t i = 0; i < count; ++i) {
      unsigned char* p = first + 3 * i;
      if (certified_[i]) {
        p[0] = static_cast<unsigned char>(v[kK + i]);
        p[1] = static_cast<unsigned char>(v[kK + kN + i]);
        p[2] = static_cast<unsigned char>(v[kK + 2 * kN + i]);
      } else {
        shade(windowSum(static_cast<std::uint32_t>(start + i)), p);
        ++fallbacks;
      }
    }
    return fallbacks;
  }

  // Window keys are below 2^27: one for the fixed window, and one that no
  // lookup asks for (the memo's own empty key).
  static constexpr std::uint32_t kFixedKey = 0x7fffffffu;
  static constexpr std::uint32_t kEmptyKey = 0xffffffffu;

  const Tables& tables_;
  const combine::Forms& forms_;
  std::uint32_t width_;
  std::uint32_t height_;
  bool tiled_;
  const Vec3* fixed_ = nullptr;
  const unsigned char* here_ = nullptr;
  const unsigned char* up_ = nullptr;
  std::vector<double> values_;
  std::vector<unsigned char> certified_;
  combine::Combination combination_;
  Memo windows_;
  Memo colours_;
  Batch windowBatch_;
  Batch colourBatch_;
  MemoUse windowUse_;
  MemoUse colourUse_;
};

// Below this many pixels a second thread costs more than it saves.
constexpr std::uint64_t kPixelsPerThread = 1 << 16;
// About this many pixels of rows are handed to a thread at a time.
constexpr std::uint32_t kBatchPixels = 1 << 14;

// The processors this process may run on (so that taskset and CPU sets are
// honoured), else the machine's count; at least 1.
unsigned usableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? count : 1;
}

}  // namespace

std::uint64_t blendPassWith(Isa isa, const unsigned char* const* bumpRows,
                            unsigned char* const* normalRows, std::uint32_t width,
                            std::uint32_t height, double scale, bool tiled, unsigned threads) {
  if (width == 0 || height == 0) return 0;
  const Tables tables(scale);
  const combine::Forms& forms = formsFor(isa);
  unsigned workers = threads < 1 ? 1 : threads;
  if (workers > height) workers = height;

  // Every output pixel depends only on the read-only bump map and its own
  // stored normal, so rows can be blended in any order. They are handed out
  // in small batches to whichever thread is free, so that a thread slowed by
  // other work on the machine does not hold up the rest.
  const std::uint32_t batch = width >= kBatchPixels ? 1 : kBatchPixels / width;
  std::atomic<std::uint64_t> nextRow{0};
  std::vector<std::uint64_t> fallbacks(workers);
  auto work = [&](unsigned worker) {
    RowBlender blender(tables, forms, width, height, tiled);
    std::uint64_t count = 0;
    for (;;) {
      std::uint64_t first = nextRow.fetch_add(batch);
      if (first >= height) break;
      std::uint64_t last = height - first < batch ? height : first + batch;
      for (auto y = static_cast<std::uint32_t>(first); y < last; ++y) {
        count += blender.row(bumpRows, normalRows, y);
      }
    }
    fallbacks[worker] = count;
  };
  std::vector<std::thread> started;
  started.reserve(workers - 1);
  for (unsigned worker = 1; worker < workers; ++worker) {
    try {
      started.emplace_back(work, worker);
    } catch (const std::system_error&) {
      // No more threads to be had (a process or memory limit): those
      // started, and this one, share all the rows.
      break;
    }
  }
  work(0);
  for (std::thread& thread : started) thread.join();
  std::uint64_t total = 0;
  for (std::uint64_t count : fallbacks) total += count;
  return total;
}

std::size_t shadePixels(Isa isa, const Vec3& window, unsigned char* rgb, std::size_t count) {
  const Tables tables(0.0);
  RowBlender blender(tables, formsFor(isa), 1, 1, false);
  return blender.pixels(window, rgb, count);
}

void blendPassThreads(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
                      std::uint32_t width, std::uint32_t height, double scale, bool tiled,
                      unsigned threads) {
  blendPassWith(bestIsa(), bumpRows, normalRows, width, height, scale, tiled, threads);
}

struct RowRangeBlender::State {
  State(std::uint32_t width, std::uint32_t height, double scale, bool tiled)
      : tables(scale), blender(tables, formsFor(bestIsa()), width, height, tiled) {}
  const Tables tables;
  RowBlender blender;
};

RowRangeBlender::RowRangeBlender(std::uint32_t width, std::uint32_t height, double scale,
                                 bool tiled)
    : state_(std::make_unique<State>(width, height, scale, tiled)) {}

RowRangeBlender::~RowRangeBlender() = default;

void RowRangeBlender::blend(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
                            std::uint32_t first, std::uint32_t last) {
  std::uint32_t height = state_->blender.height();
  if (last > height) last = height;
  if (state_->blender.width() == 0 || first >= last) return;
  for (std::uint32_t y = first; y < last; ++y) state_->blender.row(bumpRows, normalRows, y);
}

void blendPass(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
               std::uint32_t width, std::uint32_t height, double scale, bool tiled) {
  std::uint64_t useful = std::uint64_t{width} * height / kPixelsPerThread + 1;
  unsigned threads = usableProcessors();
  if (threads > useful) threads = static_cast<unsigned>(useful);
  blendPassThreads(bumpRows, normalRows, width, height, scale, tiled, threads);
}

}  // namespace normweave
