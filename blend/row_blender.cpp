// The fast pass, row by row and span by span, and RowRangeBlender on it.
#include "blend/row_blender.h"

#include <memory>

#include "blend/pixel.h"
#include "normweave/blend.h"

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
  kDiff = 33 * kN,       // 16-bit heights: differences to the three cells
  kRegions = 36 * kN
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
#if NORMWEAVE_X86
  if (isa == Isa::kAvx512) return combine::kAvx512;
  if (isa == Isa::kAvx) return combine::kAvx;
  if (isa == Isa::kSse2) return combine::kSse2;
#endif
  (void)isa;
  return combine::kPlain;
}

template <typename Bump>
Tables<Bump>::Tables(double scale) : scale(scale) {
  if (sizeof(Bump) == 1) {
    upLeft.resize(2 * kMax + 1);
    up.resize(2 * kMax + 1);
    left.resize(2 * kMax + 1);
    const double step = pixel::Depth<Bump>::kHeightStep;
    for (int diff = -kMax; diff <= kMax; ++diff) {
      // The upper-left cell is the first one added to (0, 0, 1): its entry
      // holds that sum, by the same additions.
      Vec3 t = slopeNormal(-1, -1, diff, scale, step);
      upLeft[diff + kMax] = Vec3{0 + t.x, 0 + t.y, 1 + t.z};
      up[diff + kMax] = slopeNormal(0, -1, diff, scale, step);
      left[diff + kMax] = slopeNormal(-1, 0, diff, scale, step);
    }
  }
  // The pixel itself: (0, 0, 0) for a finite scale, not-a-number otherwise.
  centre = slopeNormal(0, 0, 0, scale, pixel::Depth<Bump>::kHeightStep);
  for (int byte = 0; byte < 256; ++byte) decoded[byte] = byte * pixel::kTwoOver255 - 1;
}

template <typename Bump, typename Normal>
RowBlender<Bump, Normal>::RowBlender(const Tables<Bump>& tables, const combine::Forms& forms,
                                     std::uint32_t width, std::uint32_t height, Edges edges,
                                     Green green)
    : tables_(tables),
      forms_(forms),
      width_(width),
      height_(height),
      edges_(edges),
      greenUp_(green == Green::kUp),
      greenMask_(greenUp_ ? kMax : 0),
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
  combination_.half = pixel::Depth<Normal>::kHalf;
  combination_.top = kMax + 1.0;
}

template <typename Bump, typename Normal>
std::uint64_t RowBlender<Bump, Normal>::pixels(const Vec3& window, Normal* rgb, std::size_t count) {
  fixed_ = &window;
  std::uint64_t fallbacks = 0;
  for (std::size_t start = 0; start < count; start += kN) {
    std::size_t n = count - start < kN ? count - start : kN;
    fallbacks += span(rgb + 3 * start, 0, static_cast<std::uint32_t>(n));
  }
  fixed_ = nullptr;
  return fallbacks;
}

template <typename Bump, typename Normal>
std::uint64_t RowBlender<Bump, Normal>::row(const Bump* const* bumpRows, Normal* const* normalRows,
                                            std::uint32_t y) {
  here_ = bumpRows[y];
  // Row 0's upper cells wrap to the last row, are clamped to row 0 itself,
  // or (none) are a fixed tilt.
  if (y > 0) {
    up_ = bumpRows[y - 1];
  } else if (edges_ == Edges::kTilt) {
    up_ = nullptr;
  } else {
    up_ = bumpRows[edges_ == Edges::kWrap ? height_ - 1 : 0];
  }
  Normal* rgb = normalRows[y];
  std::uint64_t fallbacks = 0;
  forEachSpan(width_,
              [&](std::uint32_t start, std::uint32_t end) { fallbacks += span(rgb, start, end); });
  return fallbacks;
}

// The steps below are used in this file only and are defined inline, as they
// were inside the class, so that the compiler folds them into the span and
// row loops again: out of line, the pass on noise ran measurably slower.
template <typename Bump, typename Normal>
inline Vec3 RowBlender<Bump, Normal>::windowSum(std::uint32_t x) const {
  if (fixed_) return *fixed_;
  int c0 = here_[x];
  Vec3 acc{0, 0, 1};
  if (x > 0 || edges_ != Edges::kTilt) {
    std::uint32_t left = leftOf(x);
    if (up_) {
      acc = tables_.upLeftAt(c0 - up_[left]);
      add(acc, tables_.upAt(c0 - up_[x]));
    } else {
      // Top row, tilted edges: both upper cells lie outside. Each outside
      // cell's tilt is added as the reference pass adds it, (0, -1) too:
      // x + 0 is not always x (it turns -0 into +0).
      acc.x += -1;
      acc.y += -1;
      acc.x += 0;
      acc.y += -1;
    }
    add(acc, tables_.leftAt(c0 - here_[left]));
  } else {
    // First column, tilted edges: its left neighbours lie outside.
    acc.x += -1;
    acc.y += -1;
    if (up_) {
      add(acc, tables_.upAt(c0 - up_[0]));
    } else {
      acc.x += 0;  // as the reference adds it (see above)
      acc.y += -1;
    }
    acc.x += -1;
    acc.y += 0;
  }
  add(acc, tables_.centre);
  return acc;
}

template <typename Bump, typename Normal>
inline void RowBlender<Bump, Normal>::units(double* in, double* unitOut, std::size_t count) {
  for (std::size_t j = count; j < padded(count); ++j) put(in, j, Vec3{0, 0, 1});
  combine::Units batch{{in, in + kN, in + 2 * kN},
                       {unitOut, unitOut + kN, unitOut + 2 * kN},
                       {unitOut + 3 * kN, unitOut + 4 * kN, unitOut + 5 * kN}};
  forms_.units(batch, padded(count));
}

template <typename Bump, typename Normal>
inline void RowBlender<Bump, Normal>::resolve(Batch& batch, std::size_t count, double* in,
                                              double* out, double* target, Memo& memo) {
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

template <typename Bump, typename Normal>
inline void RowBlender<Bump, Normal>::windowUnits(std::uint32_t start, std::uint32_t end) {
  double* v = values_.data();
  std::uint32_t x = start;
  // 16-bit windows are not kept: their three differences do not fit a key.
  bool memo = !windowUse_.direct() && (fixed_ || (up_ && sizeof(Bump) == 1));
  if (!memo && sizeof(Bump) == 2 && !fixed_ && up_) {
    // 16-bit heights: the window sums of the span in the vector form, the
    // first column's by the plain steps when its left cells lie outside.
    for (; x < end; ++x) {
      int c0 = here_[x];
      std::uint32_t left = leftOf(x);
      std::size_t j = x - start;
      v[kDiff + j] = c0 - up_[left];
      v[kDiff + kN + j] = c0 - up_[x];
      v[kDiff + 2 * kN + j] = c0 - here_[left];
    }
    std::size_t count = end - start;
    for (std::size_t j = count; j < padded(count); ++j) {
      for (std::size_t c = 0; c < 3; ++c) v[kDiff + c * kN + j] = 0;
    }
    double* in = v + kWindowIn;
    const Vec3& centre = tables_.centre;
    combine::Windows windows{{v + kDiff, v + kDiff + kN, v + kDiff + 2 * kN},
                             {in, in + kN, in + 2 * kN},
                             pixel::Depth<Bump>::kHeightStep,
                             tables_.scale,
                             {centre.x, centre.y, centre.z}};
    forms_.windows(windows, padded(count));
    if (start == 0 && edges_ == Edges::kTilt) put(in, 0, windowSum(0));
    units(in, v + kB, count);
    return;
  }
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

template <typename Bump, typename Normal>
inline Vec3 RowBlender<Bump, Normal>::decode(const Normal* p) const {
  int green = p[1] ^ greenMask_;
  if constexpr (sizeof(Normal) == 1) {
    const double* decoded = tables_.decoded;
    return Vec3{decoded[p[0]], decoded[green], decoded[p[2]]};
  } else {
    constexpr double kStep = pixel::Depth<Normal>::kDecodeStep;
    return Vec3{p[0] * kStep - 1, green * kStep - 1, p[2] * kStep - 1};
  }
}

template <typename Bump, typename Normal>
inline void RowBlender<Bump, Normal>::colourUnits(const Normal* rgb, std::size_t count) {
  double* v = values_.data();
  // 16-bit colours are not kept: three components do not fit a key.
  if (sizeof(Normal) != 1 || colourUse_.direct()) {
    for (std::size_t i = 0; i < count; ++i) put(v + kColourIn, i, decode(rgb + 3 * i));
    units(v + kColourIn, v + kM, count);
    colourUse_.next(false, 0, 0);
    return;
  }
  std::size_t misses = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Normal* p = rgb + 3 * i;
    std::uint32_t key = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
    std::uint32_t slot = Memo::slotOf(key);
    if (colours_.holds(slot, key)) {
      copy(colours_.values(slot), v + kM, i);
    } else {
      put(v + kColourIn, misses, decode(p));
      colourBatch_.pixel[misses] = static_cast<std::uint16_t>(i);
      colourBatch_.slot[misses] = slot;
      colourBatch_.key[misses] = key;
      ++misses;
    }
  }
  resolve(colourBatch_, misses, v + kColourIn, v + kColourOut, v + kM, colours_);
  colourUse_.next(true, misses, count);
}

template <typename Bump, typename Normal>
inline std::uint64_t RowBlender<Bump, Normal>::span(Normal* rgb, std::uint32_t start,
                                                    std::uint32_t end) {
  std::size_t count = end - start;
  Normal* first = rgb + 3 * std::size_t{start};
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
    Normal* p = first + 3 * i;
    if (certified_[i]) {
      p[0] = static_cast<Normal>(v[kK + i]);
      p[1] = static_cast<Normal>(static_cast<int>(v[kK + kN + i]) ^ greenMask_);
      p[2] = static_cast<Normal>(v[kK + 2 * kN + i]);
    } else {
      shade(windowSum(static_cast<std::uint32_t>(start + i)), p, greenUp_);
      ++fallbacks;
    }
  }
  return fallbacks;
}

template struct Tables<unsigned char>;
template struct Tables<std::uint16_t>;
template class RowBlender<unsigned char, unsigned char>;
template class RowBlender<std::uint16_t, unsigned char>;
template class RowBlender<unsigned char, std::uint16_t>;
template class RowBlender<std::uint16_t, std::uint16_t>;

}  // namespace normweave::fast

namespace normweave {
namespace {

// One pair of component types: its tables and the row blender on them.
template <typename Bump, typename Normal>
struct Pair {
  Pair(std::uint32_t width, std::uint32_t height, double scale, const BlendOptions& options)
      : tables(scale),
        blender(tables, fast::formsFor(bestIsa()), width, height, options.edges, options.green) {}
  const fast::Tables<Bump> tables;
  fast::RowBlender<Bump, Normal> blender;
};

template <typename Bump, typename Normal>
void blendRange(Pair<Bump, Normal>* pair, const Bump* const* bumpRows, Normal* const* normalRows,
                std::uint32_t first, std::uint32_t last) {
  if (!pair) return;
  std::uint32_t height = pair->blender.height();
  if (last > height) last = height;
  if (pair->blender.width() == 0 || first >= last) return;
  for (std::uint32_t y = first; y < last; ++y) pair->blender.row(bumpRows, normalRows, y);
}

}  // namespace

// Only the pair of the blender's bits is made.
struct RowRangeBlender::State {
  std::unique_ptr<Pair<unsigned char, unsigned char>> narrow;
  std::unique_ptr<Pair<std::uint16_t, unsigned char>> wideBump;
  std::unique_ptr<Pair<unsigned char, std::uint16_t>> wideNormal;
  std::unique_ptr<Pair<std::uint16_t, std::uint16_t>> wide;
};

RowRangeBlender::RowRangeBlender(std::uint32_t width, std::uint32_t height, double scale,
                                 bool tiled)
    : RowRangeBlender(width, height, scale, MapBits{},
                      BlendOptions{Green::kDown, 0, edgesOf(tiled)}) {}

RowRangeBlender::RowRangeBlender(std::uint32_t width, std::uint32_t height, double scale,
                                 MapBits bits, const BlendOptions& options)
    : state_(std::make_unique<State>()) {
  const bool wideBump = bits.bump == Bits::k16;
  if (bits.normal == Bits::k16) {
    if (wideBump) {
      state_->wide =
          std::make_unique<Pair<std::uint16_t, std::uint16_t>>(width, height, scale, options);
    } else {
      state_->wideNormal =
          std::make_unique<Pair<unsigned char, std::uint16_t>>(width, height, scale, options);
    }
  } else if (wideBump) {
    state_->wideBump =
        std::make_unique<Pair<std::uint16_t, unsigned char>>(width, height, scale, options);
  } else {
    state_->narrow =
        std::make_unique<Pair<unsigned char, unsigned char>>(width, height, scale, options);
  }
}

RowRangeBlender::~RowRangeBlender() = default;

void RowRangeBlender::blend(const unsigned char* const* bumpRows, unsigned char* const* normalRows,
                            std::uint32_t first, std::uint32_t last) {
  blendRange(state_->narrow.get(), bumpRows, normalRows, first, last);
}

void RowRangeBlender::blend(const std::uint16_t* const* bumpRows, unsigned char* const* normalRows,
                            std::uint32_t first, std::uint32_t last) {
  blendRange(state_->wideBump.get(), bumpRows, normalRows, first, last);
}

void RowRangeBlender::blend(const unsigned char* const* bumpRows, std::uint16_t* const* normalRows,
                            std::uint32_t first, std::uint32_t last) {
  blendRange(state_->wideNormal.get(), bumpRows, normalRows, first, last);
}

void RowRangeBlender::blend(const std::uint16_t* const* bumpRows, std::uint16_t* const* normalRows,
                            std::uint32_t first, std::uint32_t last) {
  blendRange(state_->wide.get(), bumpRows, normalRows, first, last);
}

}  // namespace normweave
