// Undoing the filters of many rows of 1- or 2-byte pixels at once, a row to
// each lane of a vector. Sub, Average and Paeth chain each byte to the one on
// its left, but across rows there is room: lane g works on its row's pixel
// t - g at step t, when its own last step gave the pixel to the left and lane
// g - 1's last two steps the pixels above and above left. Every lane computes
// every predictor its group needs and keeps its own row's by mask. Lane 0
// carries the row above the group, as if filtered with None, so that the
// first row of the group finds its upper neighbours like every other.
//
// The bytes go in and out through transposes: a block of steps takes 16
// bytes of each lane's row, skewed by a pixel a lane, and turns them into a
// vector for each step; the outputs go back the same way. Written once for
// the files of each instruction set (png_unfilter_sse2.cpp,
// png_unfilter_avx2.cpp), which give the vector type and its operations.
// Not installed.
#pragma once

#include <cstddef>

#include "image/png_unfilter_forms.h"

namespace pngunfilter {

namespace wavefront {

// The order in which a block's rows go into the transposes below, for 16
// rows; halved, the same for 8. The unpack steps interleave rows i and
// i + n/2, which leaves them in bit-reversed order unless they start so.
inline constexpr std::size_t kBitReversed[16] = {0, 8, 4, 12, 2, 10, 6, 14,
                                                 1, 9, 5, 13, 3, 11, 7, 15};

/// A pass's geometry for `Ops` (16- or 32-byte vectors), pixels of kBpp bytes
/// and kRegs vectors a step.
template <class Ops, std::size_t kBpp, std::size_t kRegs>
struct Shape {
  using V = typename Ops::V;
  static constexpr std::size_t kHalves = sizeof(V) / 16;
  // Lanes in 16 bytes, and the steps of a block.
  static constexpr std::size_t kSlots = 16 / kBpp;
  static constexpr std::size_t kRegLanes = kSlots * kHalves;
  static constexpr std::size_t kLanes = kRegLanes * kRegs;
  // The lane in half `h` of register `k` whose row goes into slot `i`.
  static constexpr std::size_t laneOf(std::size_t k, std::size_t h, std::size_t i) {
    return k * kRegLanes + h * kSlots + kBitReversed[i] / kBpp;
  }
};

// Each lane's filter as masks, a byte each.
template <class Ops, std::size_t kRegs>
struct Masks {
  typename Ops::V sub[kRegs];
  typename Ops::V up[kRegs];
  typename Ops::V average[kRegs];
  typename Ops::V paeth[kRegs];
};

// A block: a vector a step and register.
template <class Ops, std::size_t kSteps, std::size_t kRegs>
struct Block {
  typename Ops::V v[kSteps][kRegs];
};

// What the steps carry: each lane's last output (the next pixel's left
// neighbour) and last upper neighbour (the next one's upper left).
template <class Ops, std::size_t kRegs>
struct Carry {
  typename Ops::V left[kRegs];
  typename Ops::V upperLeft[kRegs];
};

// Transposes n vectors of n elements of 16/n bytes in each 16-byte half, the
// vectors in kBitReversed order.
template <class Ops, std::size_t kN, std::size_t kWidth = 16 / kN>
inline void transpose(typename Ops::V* r) {
  if constexpr (kWidth < 16) {
    typename Ops::V t[kN];
    for (std::size_t i = 0; i < kN / 2; ++i) {
      t[2 * i] = Ops::template unpackLo<kWidth>(r[i], r[i + kN / 2]);
      t[2 * i + 1] = Ops::template unpackHi<kWidth>(r[i], r[i + kN / 2]);
    }
    for (std::size_t i = 0; i < kN; ++i) r[i] = t[i];
    transpose<Ops, kN, kWidth * 2>(r);
  }
}

template <class Ops, std::size_t kBpp, std::size_t kRegs>
inline void loadBlock(const Wavefront& w, std::ptrdiff_t t0, Block<Ops, 16 / kBpp, kRegs>* in) {
  using S = Shape<Ops, kBpp, kRegs>;
  for (std::size_t k = 0; k < kRegs; ++k) {
    typename Ops::V r[S::kSlots];
    for (std::size_t i = 0; i < S::kSlots; ++i) {
      const unsigned char* p[S::kHalves];
      for (std::size_t h = 0; h < S::kHalves; ++h) {
        std::size_t g = S::laneOf(k, h, i);
        p[h] = w.in[g] + static_cast<std::ptrdiff_t>(kBpp) * (t0 - static_cast<std::ptrdiff_t>(g));
      }
      r[i] = Ops::load(p);
    }
    transpose<Ops, S::kSlots>(r);
    for (std::size_t s = 0; s < S::kSlots; ++s) in->v[s][k] = r[s];
  }
}

template <class Ops, std::size_t kBpp, std::size_t kRegs>
inline void storeBlock(const Wavefront& w, std::ptrdiff_t t0,
                       const Block<Ops, 16 / kBpp, kRegs>& out) {
  using S = Shape<Ops, kBpp, kRegs>;
  for (std::size_t k = 0; k < kRegs; ++k) {
    typename Ops::V r[S::kSlots];
    for (std::size_t i = 0; i < S::kSlots; ++i) r[i] = out.v[kBitReversed[i] / kBpp][k];
    transpose<Ops, S::kSlots>(r);
    for (std::size_t j = 0; j < S::kSlots; ++j) {
      unsigned char* p[S::kHalves];
      for (std::size_t h = 0; h < S::kHalves; ++h) {
        std::size_t g = k * S::kRegLanes + h * S::kSlots + j;
        p[h] = w.out[g] ? w.out[g] + static_cast<std::ptrdiff_t>(kBpp) *
                                         (t0 - static_cast<std::ptrdiff_t>(g))
                        : nullptr;
      }
      Ops::store(p, r[j]);
    }
  }
}

// libpng's Paeth predictor in unsigned bytes: |p - a| and |p - b| are the
// distances |b - c| and |a - c|; |p - c| is their sum when b - c and a - c
// have the same sign, else their difference. The sum saturates at 255, which
// changes no comparison: both others are at most 255.
template <class Ops>
inline typename Ops::V paeth(typename Ops::V a, typename Ops::V b, typename Ops::V c) {
  using V = typename Ops::V;
  const V zero = Ops::zero();
  V cb = Ops::subs(c, b);
  V ca = Ops::subs(c, a);
  V pa = Ops::orBits(Ops::subs(b, c), cb);
  V pb = Ops::orBits(Ops::subs(a, c), ca);
  V same = Ops::cmpeq(Ops::cmpeq(cb, zero), Ops::cmpeq(ca, zero));
  V difference = Ops::orBits(Ops::subs(pa, pb), Ops::subs(pb, pa));
  V pc = Ops::blend(same, Ops::adds(pa, pb), difference);
  V nearer = Ops::min(pb, pc);
  V takeA = Ops::cmpeq(Ops::min(pa, nearer), pa);
  V takeB = Ops::cmpeq(nearer, pb);
  return Ops::blend(takeA, a, Ops::blend(takeB, b, c));
}

template <class Ops, std::size_t kRegs, bool kAverage, bool kPaeth>
inline typename Ops::V predict(const Masks<Ops, kRegs>& m, std::size_t k, typename Ops::V a,
                               typename Ops::V b, typename Ops::V c) {
  using V = typename Ops::V;
  V pred = Ops::orBits(Ops::andBits(m.sub[k], a), Ops::andBits(m.up[k], b));
  if (kAverage) {
    // (a + b) >> 1: the rounded-up average less the bit it added.
    V mean = Ops::sub(Ops::avg(a, b), Ops::andBits(Ops::xorBits(a, b), Ops::set1(1)));
    pred = Ops::orBits(pred, Ops::andBits(m.average[k], mean));
  }
  if (kPaeth) pred = Ops::orBits(pred, Ops::andBits(m.paeth[k], paeth<Ops>(a, b, c)));
  return pred;
}

// The steps of one block. A lane that has not reached its row's first pixel
// gives zeros, the left and upper left neighbours of a row's first pixel:
// the bytes before its row are zeros, and so is all it adds to them.
template <class Ops, std::size_t kBpp, std::size_t kRegs, bool kAverage, bool kPaeth>
inline void runBlock(const Masks<Ops, kRegs>& m, Carry<Ops, kRegs>* carry,
                     Block<Ops, 16 / kBpp, kRegs>* block) {
  using V = typename Ops::V;
  for (std::size_t s = 0; s < 16 / kBpp; ++s) {
    V above[kRegs];
    for (std::size_t k = 0; k < kRegs; ++k) {
      above[k] = Ops::template shiftIn<kBpp>(carry->left[k], k ? carry->left[k - 1] : Ops::zero());
    }
    for (std::size_t k = 0; k < kRegs; ++k) {
      V pred = predict<Ops, kRegs, kAverage, kPaeth>(m, k, carry->left[k], above[k],
                                                     carry->upperLeft[k]);
      V x = Ops::add(block->v[s][k], pred);
      carry->left[k] = x;
      carry->upperLeft[k] = above[k];
      block->v[s][k] = x;
    }
  }
}

template <class Ops, std::size_t kBpp, std::size_t kRegs>
inline Masks<Ops, kRegs> masksOf(const Wavefront& w) {
  using S = Shape<Ops, kBpp, kRegs>;
  Masks<Ops, kRegs> m;
  for (std::size_t k = 0; k < kRegs; ++k) {
    unsigned char bytes[4][sizeof(typename Ops::V)];
    for (std::size_t p = 0; p < sizeof(typename Ops::V); ++p) {
      std::size_t g = k * S::kRegLanes + p / kBpp;
      int filter = g < w.lanes ? w.filters[g] : 0;
      for (int f = 1; f <= 4; ++f) bytes[f - 1][p] = filter == f ? 0xff : 0;
    }
    m.sub[k] = Ops::loadBytes(bytes[0]);
    m.up[k] = Ops::loadBytes(bytes[1]);
    m.average[k] = Ops::loadBytes(bytes[2]);
    m.paeth[k] = Ops::loadBytes(bytes[3]);
  }
  return m;
}

template <class Ops, std::size_t kBpp, std::size_t kRegs, bool kAverage, bool kPaeth>
void passOf(const Wavefront& w) {
  using S = Shape<Ops, kBpp, kRegs>;
  const Masks<Ops, kRegs> m = masksOf<Ops, kBpp, kRegs>(w);
  Carry<Ops, kRegs> carry;
  for (std::size_t k = 0; k < kRegs; ++k) carry.left[k] = carry.upperLeft[k] = Ops::zero();
  // The last lane in use takes its last pixel at this step.
  const std::size_t steps = w.pixels + w.lanes - 1;
  Block<Ops, S::kSlots, kRegs> block;
  for (std::size_t t0 = 0; t0 < steps; t0 += S::kSlots) {
    const auto at = static_cast<std::ptrdiff_t>(t0);
    loadBlock<Ops, kBpp, kRegs>(w, at, &block);
    runBlock<Ops, kBpp, kRegs, kAverage, kPaeth>(m, &carry, &block);
    storeBlock<Ops, kBpp, kRegs>(w, at, block);
  }
}

// Only the predictors some lane needs: Sub and Up cost next to nothing,
// Average a little, Paeth most of a step.
template <class Ops, std::size_t kBpp, std::size_t kRegs>
void pass(const Wavefront& w) {
  bool average = false;
  bool paethToo = false;
  for (std::size_t g = 0; g < w.lanes; ++g) {
    average = average || w.filters[g] == 3;
    paethToo = paethToo || w.filters[g] == 4;
  }
  if (paethToo && average) {
    passOf<Ops, kBpp, kRegs, true, true>(w);
  } else if (paethToo) {
    passOf<Ops, kBpp, kRegs, false, true>(w);
  } else if (average) {
    passOf<Ops, kBpp, kRegs, true, false>(w);
  } else {
    passOf<Ops, kBpp, kRegs, false, false>(w);
  }
}

}  // namespace wavefront

}  // namespace pngunfilter
