// The body of every form of the normal-map operations, written once over a
// lane type L (one double, or a vector of them); each instruction set's file
// instantiates it with its own L in an unnamed namespace.
//
// L provides V (lanes of doubles) with + - * /, M (lanes of truth values),
// kWidth, load, set, store, sqrt, abs, min, max, floorInRange (floor for
// values in (-1, 2^31); others give an arbitrary value), the comparisons lt,
// ge, gt, eq, select (a where the mask is set, else b) and storeMask.
#pragma once

#include <cstddef>

#include "blend/operations_forms.h"
#include "cpu/isa.h"

namespace normweave::ops {

template <typename L>
struct Vec {
  typename L::V x;
  typename L::V y;
  typename L::V z;
};

template <typename L>
NORMWEAVE_ALWAYS_INLINE typename L::V decode(typename L::V c, const Coding& coding) {
  return c * L::set(coding.step) - L::set(1.0);
}

// floor((v + 1) * (M / 2) + 0.5) clamped to 0..M. The values encoded are
// within rounding of [-1, 1], where truncation is the floor once clamped.
template <typename L>
NORMWEAVE_ALWAYS_INLINE typename L::V encode(typename L::V v, const Coding& coding) {
  typename L::V t = (v + L::set(1.0)) * L::set(coding.half) + L::set(0.5);
  return L::min(L::max(L::floorInRange(t), L::set(0.0)), L::set(coding.max));
}

// x / l for each component, l = sqrt((x*x + y*y) + z*z); (0, 0, 1) for l = 0.
template <typename L>
NORMWEAVE_ALWAYS_INLINE Vec<L> normalized(Vec<L> v) {
  using V = typename L::V;
  V l = L::sqrt((v.x * v.x + v.y * v.y) + v.z * v.z);
  typename L::M zero = L::eq(l, L::set(0.0));
  return {L::select(zero, L::set(0.0), v.x / l), L::select(zero, L::set(0.0), v.y / l),
          L::select(zero, L::set(1.0), v.z / l)};
}

template <typename L>
NORMWEAVE_ALWAYS_INLINE Vec<L> loadDecoded(const double* const in[3], std::size_t i,
                                           const Coding& coding) {
  return {decode<L>(L::load(in[0] + i), coding), decode<L>(L::load(in[1] + i), coding),
          decode<L>(L::load(in[2] + i), coding)};
}

template <typename L>
NORMWEAVE_ALWAYS_INLINE void storeEncoded(double* const out[3], std::size_t i, Vec<L> v,
                                          const Coding& coding) {
  L::store(out[0] + i, encode<L>(v.x, coding));
  L::store(out[1] + i, encode<L>(v.y, coding));
  L::store(out[2] + i, encode<L>(v.z, coding));
}

template <typename L>
void renormalize(const Normals& s, std::size_t count) {
  for (std::size_t i = 0; i < count; i += L::kWidth) {
    storeEncoded<L>(s.out, i, normalized<L>(loadDecoded<L>(s.in, i, s.coding)), s.coding);
  }
}

template <typename L>
void reconstruct(const Normals& s, std::size_t count) {
  using V = typename L::V;
  const V zero = L::set(0.0);
  const V flatZ = encode<L>(zero, s.coding);
  for (std::size_t i = 0; i < count; i += L::kWidth) {
    V rx = L::load(s.in[0] + i);
    V ry = L::load(s.in[1] + i);
    V x = decode<L>(rx, s.coding);
    V y = decode<L>(ry, s.coding);
    V sq = (L::set(1.0) - x * x) - y * y;
    // Where sq < 0, x*x + y*y > 1, so l is far from 0.
    V l = L::sqrt(x * x + y * y);
    typename L::M inside = L::ge(sq, zero);
    L::store(s.out[0] + i, L::select(inside, rx, encode<L>(x / l, s.coding)));
    L::store(s.out[1] + i, L::select(inside, ry, encode<L>(y / l, s.coding)));
    L::store(s.out[2] + i, L::select(inside, encode<L>(L::sqrt(sq), s.coding), flatZ));
  }
}

template <typename L>
void check(const Normals& s, std::size_t count) {
  using V = typename L::V;
  const V one = L::set(1.0);
  const V limit = L::set(s.coding.limit);
  for (std::size_t i = 0; i < count; i += L::kWidth) {
    Vec<L> v = loadDecoded<L>(s.in, i, s.coding);
    V l = L::sqrt((v.x * v.x + v.y * v.y) + v.z * v.z);
    L::storeMask(s.offUnit + i, L::gt(L::abs(l - one), limit));
    L::storeMask(s.negativeZ + i, L::lt(v.z, L::set(0.0)));
  }
}

enum class Method { kWhiteout, kUdn, kRnm };

template <typename L, Method method>
NORMWEAVE_ALWAYS_INLINE Vec<L> combined(Vec<L> a, Vec<L> b) {
  using V = typename L::V;
  if (method == Method::kWhiteout) return {a.x + b.x, a.y + b.y, a.z * b.z};
  if (method == Method::kUdn) return {a.x + b.x, a.y + b.y, a.z};
  const V zero = L::set(0.0);
  Vec<L> t{a.x, a.y, a.z + L::set(1.0)};
  // No decoded component is 0 (M is odd), so 0 - x is exactly -x.
  Vec<L> u{zero - b.x, zero - b.y, b.z};
  V k = (t.x * u.x + t.y * u.y) + t.z * u.z;
  return {t.x * k - u.x * t.z, t.y * k - u.y * t.z, t.z * k - u.z * t.z};
}

template <typename L, Method method>
void detail(const Details& s, std::size_t count) {
  for (std::size_t i = 0; i < count; i += L::kWidth) {
    Vec<L> a = loadDecoded<L>(s.base, i, s.coding);
    Vec<L> b = loadDecoded<L>(s.detail, i, s.coding);
    storeEncoded<L>(s.out, i, normalized<L>(combined<L, method>(a, b)), s.coding);
  }
}

enum class Kernel { kCentral, kSobel, kScharr };

// The weighted sum of a column's three heights: (a + 2b) + c for Sobel,
// (3a + 10b) + 3c for Scharr.
template <typename L, Kernel kernel>
NORMWEAVE_ALWAYS_INLINE typename L::V column(typename L::V a, typename L::V b, typename L::V c) {
  if (kernel == Kernel::kSobel) return (a + L::set(2.0) * b) + c;
  const typename L::V three = L::set(3.0);
  return (three * a + L::set(10.0) * b) + three * c;
}

template <typename L, Kernel kernel>
void slopes(const Slopes& s, std::size_t count) {
  using V = typename L::V;
  const V negScale = L::set(-s.scale);
  const V yScale = L::set(s.ySign * s.scale);
  const double* above = s.rows[0];
  const double* at = s.rows[1];
  const double* below = s.rows[2];
  for (std::size_t i = 0; i < count; i += L::kWidth) {
    V gx;
    V gy;
    if (kernel == Kernel::kCentral) {
      gx = (L::load(at + i + 1) - L::load(at + i - 1)) * L::set(0.5);
      gy = (L::load(below + i) - L::load(above + i)) * L::set(0.5);
    } else {
      const V factor = L::set(kernel == Kernel::kSobel ? 0.125 : 0.03125);
      V right =
          column<L, kernel>(L::load(above + i + 1), L::load(at + i + 1), L::load(below + i + 1));
      V left =
          column<L, kernel>(L::load(above + i - 1), L::load(at + i - 1), L::load(below + i - 1));
      V down =
          column<L, kernel>(L::load(below + i - 1), L::load(below + i), L::load(below + i + 1));
      V up = column<L, kernel>(L::load(above + i - 1), L::load(above + i), L::load(above + i + 1));
      gx = (right - left) * factor;
      gy = (down - up) * factor;
    }
    Vec<L> n = normalized<L>({negScale * gx, yScale * gy, L::set(1.0)});
    storeEncoded<L>(s.out, i, n, s.coding);
  }
}

template <typename L>
constexpr Forms formsOfLanes() {
  return {renormalize<L>,
          reconstruct<L>,
          check<L>,
          {detail<L, Method::kWhiteout>, detail<L, Method::kUdn>, detail<L, Method::kRnm>},
          {slopes<L, Kernel::kCentral>, slopes<L, Kernel::kSobel>, slopes<L, Kernel::kScharr>}};
}

}  // namespace normweave::ops
