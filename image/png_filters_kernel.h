// The filter sums a vector of bytes at a time, written once over a lane type
// that each instruction set's file gives (png_filters_sse2.cpp,
// png_filters_avx2.cpp). Not installed.
#pragma once

#include <cstddef>

#include "image/png_filters_forms.h"

namespace pngfilters {

// A lane type L has a vector of kBytes bytes, L::V, and: zero(), splat(byte),
// load(p) (unaligned), the bytewise sub (wrapping), subs and adds
// (saturating, unsigned), min and avg (unsigned, avg rounding up), cmpeq,
// and, or, xor and andNot(m, y) (~m & y); accumulate(acc, v), adding the
// sums of v's bytes to 64-bit lanes of acc, and total(acc), their sum.

// min(v, 256 - v) of each byte: its magnitude read as signed (128 for 128).
template <typename L>
inline typename L::V cost(typename L::V v) {
  return L::min(v, L::sub(L::zero(), v));
}

// |x - y| of unsigned bytes.
template <typename L>
inline typename L::V absDiff(typename L::V x, typename L::V y) {
  return L::bitOr(L::subs(x, y), L::subs(y, x));
}

// All ones where x <= y, unsigned.
template <typename L>
inline typename L::V lessEq(typename L::V x, typename L::V y) {
  return L::cmpeq(L::min(x, y), x);
}

// mask ? x : y, a byte at a time.
template <typename L>
inline typename L::V select(typename L::V mask, typename L::V x, typename L::V y) {
  return L::bitOr(L::bitAnd(mask, x), L::andNot(mask, y));
}

// Adds the five sums of bytes [0, rowBytes) to `sums`: the first bpp bytes
// (no left neighbour) and the tail shorter than a vector one at a time, the
// rest L::kBytes at a time.
//
// Paeth's predictor is computed in bytes, without widening. With p = b - c
// and q = a - c, pa = |p| = |b - c| and pb = |q| = |a - c| fit a byte.
// pc = |p + q| is pa + pb when p and q do not have opposite signs (one of
// them zero included), and |pa - pb| when they do. Only in the first case
// can pc pass 255, and there pc >= pa and pc >= pb hold whatever it is; the
// sum saturated at 255 keeps both true (pa, pb <= 255), so every comparison
// the predictor makes comes out the same.
template <typename L>
inline void addVectorSums(FilterSums& sums, const unsigned char* row, const unsigned char* above,
                          std::size_t rowBytes, std::size_t bpp) {
  using V = typename L::V;
  std::size_t i = bpp < rowBytes ? bpp : rowBytes;
  addPlainSums(sums, row, above, 0, i, bpp);
  const V one = L::splat(1);
  V none = L::zero(), sub = none, up = none, avg = none, paeth = none;
  for (; rowBytes - i >= L::kBytes; i += L::kBytes) {
    const V x = L::load(row + i);
    const V b = L::load(above + i);
    const V a = L::load(row + i - bpp);
    const V c = L::load(above + i - bpp);
    none = L::accumulate(none, cost<L>(x));
    sub = L::accumulate(sub, cost<L>(L::sub(x, a)));
    up = L::accumulate(up, cost<L>(L::sub(x, b)));
    // avg rounds up; floor((a + b) / 2) is one less where a + b is odd.
    const V mean = L::sub(L::avg(a, b), L::bitAnd(L::bitXor(a, b), one));
    avg = L::accumulate(avg, cost<L>(L::sub(x, mean)));
    const V pa = absDiff<L>(b, c);
    const V pb = absDiff<L>(a, c);
    const V opposite = L::bitXor(lessEq<L>(c, b), lessEq<L>(c, a));
    const V pc = select<L>(opposite, absDiff<L>(pa, pb), L::adds(pa, pb));
    const V takeA = L::bitAnd(lessEq<L>(pa, pb), lessEq<L>(pa, pc));
    const V predicted = select<L>(takeA, a, select<L>(lessEq<L>(pb, pc), b, c));
    paeth = L::accumulate(paeth, cost<L>(L::sub(x, predicted)));
  }
  const V lanes[5] = {none, sub, up, avg, paeth};
  for (int f = 0; f < 5; ++f) sums.of[f] += L::total(lanes[f]);
  addPlainSums(sums, row, above, i, rowBytes, bpp);
}

}  // namespace pngfilters
