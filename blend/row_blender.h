// The fast pass over one row at a time: the run's tables, the memos of unit
// vectors and the spans of pixels that the vector forms work on. Used by the
// pass's threads and by RowRangeBlender; not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "blend/blend_internal.h"
#include "blend/combine.h"
#include "blend/pixel.h"

namespace normweave::fast {

/// The vector forms for `isa`.
const combine::Forms& formsFor(Isa isa);

/// Within one run a window cell's slope normal depends only on the cell's
/// offset and on the height difference c0 - n, so for 8-bit heights
/// (-255..255) it is computed once per offset and difference, by the very
/// same operations. 16-bit heights have 131071 differences, too many to
/// look up fast on noise: there the tables stay empty, the vector form
/// computes the window sums of a span, and the plain steps each slope that
/// the rest needs; all give the same bits. A stored byte's decoded component
/// likewise depends on the byte alone.
template <typename Bump>
struct Tables {
  static constexpr int kMax = pixel::Depth<Bump>::kMax;
  explicit Tables(double scale);
  // (0, 0, 1) plus the upper-left cell's slope normal, and the slope normals
  // of the upper and the left cell, for a difference of `diff`.
  Vec3 upLeftAt(int diff) const {
    if (sizeof(Bump) == 1) return upLeft[diff + kMax];
    Vec3 t = pixel::slopeNormal(-1, -1, diff, scale, pixel::Depth<Bump>::kHeightStep);
    return Vec3{0 + t.x, 0 + t.y, 1 + t.z};
  }
  Vec3 upAt(int diff) const {
    if (sizeof(Bump) == 1) return up[diff + kMax];
    return pixel::slopeNormal(0, -1, diff, scale, pixel::Depth<Bump>::kHeightStep);
  }
  Vec3 leftAt(int diff) const {
    if (sizeof(Bump) == 1) return left[diff + kMax];
    return pixel::slopeNormal(-1, 0, diff, scale, pixel::Depth<Bump>::kHeightStep);
  }
  double scale;
  // On the heap: the pass must run on a small stack.
  std::vector<Vec3> upLeft;  // (0, 0, 1) plus the cell's slope normal
  std::vector<Vec3> up;
  std::vector<Vec3> left;
  Vec3 centre;
  double decoded[256];  // an 8-bit stored component, decoded
};

/// A direct-mapped memo of a unit vector and its sines by a key of at most
/// 31 bits. Smooth textures repeat the same windows and the same stored
/// colours over and over, and these values are pure functions of them, so a
/// hit gives the same bits as computing them again.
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

/// Where a span's units come from: the memo, with the misses computed in a
/// batch, or (when the memo keeps missing, as on noise) computed for every
/// pixel. Memo use is tried again every few spans.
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

/// Pixels in a span.
inline constexpr std::size_t kN = combine::kSpan;

/// Calls `blendSpan(start, end)` for the spans of a row `width` pixels long,
/// left to right: kN pixels each, the last one shorter when `width` is not a
/// multiple of kN. Each span starts where the last one ended, which is never
/// past `width`: a step of kN from the last span's start would wrap past
/// 2^32 - 1 on the widest rows.
template <typename BlendSpan>
void forEachSpan(std::uint32_t width, BlendSpan&& blendSpan) {
  for (std::uint32_t start = 0; start < width;) {
    std::uint32_t end = width - start < kN ? width : start + static_cast<std::uint32_t>(kN);
    blendSpan(start, end);
    start = end;
  }
}

/// A batch of vectors whose units are computed together: for each, the pixel
/// of the span it belongs to and the memo slot and key it is kept under.
struct Batch {
  Batch() : pixel(kN), slot(kN), key(kN) {}
  std::vector<std::uint16_t> pixel;
  std::vector<std::uint32_t> slot;
  std::vector<std::uint32_t> key;
};

/// Everything one thread needs, allocated once per thread (on the heap: the
/// pass must run on a small stack). Bump and Normal are the component types
/// of the height map and the normal map, unsigned char or std::uint16_t.
template <typename Bump, typename Normal>
class RowBlender {
 public:
  RowBlender(const Tables<Bump>& tables, const combine::Forms& forms, std::uint32_t width,
             std::uint32_t height, Edges edges, Green green = Green::kDown);

  /// Shades `count` pixels at `rgb` that all have the window sum `window`;
  /// returns how many were not certified.
  std::uint64_t pixels(const Vec3& window, Normal* rgb, std::size_t count);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  /// Blends row y; returns how many of its pixels were not certified.
  std::uint64_t row(const Bump* const* bumpRows, Normal* const* normalRows, std::uint32_t y);

 private:
  static constexpr int kMax = pixel::Depth<Normal>::kMax;
  // The column of the left cells of pixel x, when they are not a fixed tilt.
  std::uint32_t leftOf(std::uint32_t x) const {
    return x > 0 ? x - 1 : (edges_ == Edges::kWrap ? width_ - 1 : 0);
  }
  // The window sum of pixel x of the current row, for any x.
  Vec3 windowSum(std::uint32_t x) const;
  // Units of `count` vectors in `in`, into `unitOut` and the sines after it.
  void units(double* in, double* unitOut, std::size_t count);
  // Computes a batch's units, hands them to their pixels' arrays at `target`
  // (units, then sines) and keeps them in the memo.
  void resolve(Batch& batch, std::size_t count, double* in, double* out, double* target,
               Memo& memo);
  void windowUnits(std::uint32_t start, std::uint32_t end);
  // Its three ways: 16-bit heights in the vector form, every window summed
  // afresh, and windows looked up in the memo by their differences.
  void vectorWindowUnits(std::uint32_t start, std::uint32_t end);
  void plainWindowUnits(std::uint32_t start, std::uint32_t end);
  void memoWindowUnits(std::uint32_t start, std::uint32_t end);
  // The decoded stored normal of the pixel at `p`, green flipped for Y up.
  Vec3 decode(const Normal* p) const;
  void colourUnits(const Normal* rgb, std::size_t count);
  std::uint64_t span(Normal* rgb, std::uint32_t start, std::uint32_t end);

  // Window keys are below 2^27: one for the fixed window, and one that no
  // lookup asks for (the memo's own empty key).
  static constexpr std::uint32_t kFixedKey = 0x7fffffffu;
  static constexpr std::uint32_t kEmptyKey = 0xffffffffu;

  const Tables<Bump>& tables_;
  const combine::Forms& forms_;
  std::uint32_t width_;
  std::uint32_t height_;
  Edges edges_;
  bool greenUp_;
  // max - g is g ^ max for either depth: this mask flips green for Y up.
  int greenMask_;
  const Vec3* fixed_ = nullptr;
  const Bump* here_ = nullptr;
  const Bump* up_ = nullptr;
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

}  // namespace normweave::fast
