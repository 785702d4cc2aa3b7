// The fast pass, row by row and span by span, and RowRangeBlender on it.
#include "row_blender.h"

#include <memory>

#include "normweave/blend.h"
#include "pixel.h"

namespace normweave::fast {

using pixel::shade;
using pixel::slopeNormal;

namespace {

void add(Vec3& acc, const Vec3& t) {
  acc.x += t.x;
  acc.y += t.y;
  acc.z += t.z;
}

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

std::size_t padded(std::size_t count) {
  return (count + combine::kLanes - 1) / combine::kLanes * combine::kLanes;
}

void put(double* in, std::size_t j, const Vec3& v) {
  in[j] = v.x;
  in[kN + j] = v.y;
  in[2 * kN + j] = v.z;
}

void copy(const double* kept, double* target, std::size_t i) {
  for (std::size_t c = 0; c < 6; ++c) target[c * kN + i] = kept[c];
}

}  // namespace

const combine::Forms& formsFor(Isa isa) {
#if defined(__x86_64__)
  if (isa == Isa::kAvx) return combine::kAvx;
  if (isa == Isa::kSse2) return combine::kSse2;
#endif
  (void)isa;
  return combine::kScalar;
}

Tables::Tables(double scale) : upLeft(511), up(511), left(511) {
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

RowBlender::RowBlender(const Tables& tables, const combine::Forms& forms, std::uint32_t width,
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

std::uint64_t RowBlender::pixels(const Vec3& window, unsigned char* rgb, std::size_t count) {
  fixed_ = &window;
  std::uint64_t fallbacks = 0;
  for (std::size_t start = 0; start < count; start += kN) {
    std::size_t n = count - start < kN ? count - start : kN;
    fallbacks += span(rgb + 3 * start, 0, static_cast<std::uint32_t>(n));
  }
  fixed_ = nullptr;
  return fallbacks;
}

std::uint64_t RowBlender::row(const unsigned char* const* bumpRows,
                              unsigned char* const* normalRows, std::uint32_t y) {
  here_ = bumpRows[y];
  up_ = y > 0 ? bumpRows[y - 1] : (tiled_ ? bumpRows[height_ - 1] : nullptr);
  unsigned char* rgb = normalRows[y];
  std::uint64_t fallbacks = 0;
  forEachSpan(width_,
              [&](std::uint32_t start, std::uint32_t end) { fallbacks += span(rgb, start, end); });
  return fallbacks;
}

// The steps below are used in this file only and are defined inline, as they
// were inside the class, so that the compiler folds them into the span and
// row loops again: out of line, the pass on noise ran measurably slower.
inline Vec3 RowBlender::windowSum(std::uint32_t x) const {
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

inline void RowBlender::units(double* in, double* unitOut, std::size_t count) {
  for (std::size_t j = count; j < padded(count); ++j) put(in, j, Vec3{0, 0, 1});
  combine::Units batch{{in, in + kN, in + 2 * kN},
                       {unitOut, unitOut + kN, unitOut + 2 * kN},
                       {unitOut + 3 * kN, unitOut + 4 * kN, unitOut + 5 * kN}};
  forms_.units(batch, padded(count));
}

inline void RowBlender::resolve(Batch& batch, std::size_t count, double* in, double* out,
                                double* target, Memo& memo) {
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

inline void RowBlender::windowUnits(std::uint32_t start, std::uint32_t end) {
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

inline void RowBlender::colourUnits(const unsigned char* rgb, std::size_t count) {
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
    std::uint32_t key = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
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

inline std::uint64_t RowBlender::span(unsigned char* rgb, std::uint32_t start, std::uint32_t end) {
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

}  // namespace normweave::fast

namespace normweave {

struct RowRangeBlender::State {
  State(std::uint32_t width, std::uint32_t height, double scale, bool tiled)
      : tables(scale), blender(tables, fast::formsFor(bestIsa()), width, height, tiled) {}
  const fast::Tables tables;
  fast::RowBlender blender;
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

}  // namespace normweave
