// The body of every form of the certified combination, written once over a
// lane type L (one double, or a vector of them). Each instruction set's file
// instantiates it with its own L, kept in an unnamed namespace so that no
// code built for one instruction set can be linked into another's callers.
//
// L provides: V (lanes of doubles) and M (lanes of truth values), kWidth,
// load, set, sqrt, abs, neg (the sign flipped, as unary minus), floorInRange
// (floor for values in [0, 2^31); others give an arbitrary value), the
// comparisons le, lt, ge, eq, the mask conjunction both, select (a where the
// mask is set, else b), and store, storeMask. V has + - * /.
#pragma once

#include <cstddef>

#include "blend/combine.h"
#include "cpu/isa.h"

namespace normweave::combine {

/// The certified interval around each fast component is this over |o|, far
/// above the few 1e-14 / |o| the derivation in BOUND.md allows for.
inline constexpr double kMargin = 1e-12;
/// Below this squared length of o the pixel is left to the plain operations.
inline constexpr double kMinLengthSquared = 1e-6;

template <typename L>
NORMWEAVE_ALWAYS_INLINE void unitsGroup(const Units& s, std::size_t i) {
  using V = typename L::V;
  const V one = L::set(1.0);
  // By exactly the operations of normalize(): the length from
  // (x*x + y*y) + z*z, one reciprocal, three products. No input has length 0
  // (a window sum's z is at least 1 unless it is not a number, and every
  // decoded component, 8-bit or 16-bit, is at least 1/65535 away from 0), so
  // normalize()'s test for 0 never applies.
  V x = L::load(s.in[0] + i);
  V y = L::load(s.in[1] + i);
  V z = L::load(s.in[2] + i);
  V r = one / L::sqrt(x * x + y * y + z * z);
  V u[3] = {x * r, y * r, z * r};
  for (int c = 0; c < 3; ++c) {
    L::store(s.unit[c] + i, u[c]);
    // sin(acos(u)), in the form that stays accurate near |u| = 1.
    L::store(s.sine[c] + i, L::sqrt((one - u[c]) * (one + u[c])));
  }
}

template <typename L>
NORMWEAVE_ALWAYS_INLINE void combinationGroup(const Combination& s, std::size_t i) {
  using V = typename L::V;
  using M = typename L::M;
  const V one = L::set(1.0);
  V b[3];
  V sb[3];
  V m[3];
  V sm[3];
  M ok = L::ge(one, one);
  for (int c = 0; c < 3; ++c) {
    b[c] = L::load(s.b[c] + i);
    sb[c] = L::load(s.sb[c] + i);
    m[c] = L::load(s.m[c] + i);
    sm[c] = L::load(s.sm[c] + i);
    ok = L::both(ok, L::both(L::le(L::abs(b[c]), one), L::le(L::abs(m[c]), one)));
  }

  // cos(acos(b) - pi/2 + acos(m)) = sin(acos(b) + acos(m)) for x and y,
  // cos(acos(b) + acos(m)) for z, by the angle-sum identities.
  V ox = m[0] * sb[0] + b[0] * sm[0];
  V oy = m[1] * sb[1] + b[1] * sm[1];
  V oz = b[2] * m[2] - sb[2] * sm[2];
  V lengthSquared = ox * ox + oy * oy + oz * oz;
  ok = L::both(ok, L::ge(lengthSquared, L::set(kMinLengthSquared)));
  V r = one / L::sqrt(lengthSquared);
  V margin = L::set(kMargin) * r;

  // The byte is floor((c + 1) * half); it is certain when both ends of the
  // interval around c give the same one, in 0..top - 1 so that no clamp
  // applies.
  const V half = L::set(s.half);
  const V zero = L::set(0.0);
  const V top = L::set(s.top);
  V o[3] = {ox * r, oy * r, oz * r};
  for (int c = 0; c < 3; ++c) {
    V low = ((o[c] - margin) + one) * half;
    V high = ((o[c] + margin) + one) * half;
    V k = L::floorInRange(low);
    ok = L::both(
        ok, L::both(L::both(L::ge(low, zero), L::lt(high, top)), L::eq(k, L::floorInRange(high))));
    L::store(s.k[c] + i, k);
  }
  L::storeMask(s.certified + i, ok);
}

// normalize() on lanes: a vector of length exactly 0 is left as it is.
template <typename L>
NORMWEAVE_ALWAYS_INLINE void normalizeLanes(typename L::V v[3]) {
  using V = typename L::V;
  V length = L::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  V r = L::set(1.0) / length;
  typename L::M zero = L::eq(length, L::set(0.0));
  for (int c = 0; c < 3; ++c) v[c] = L::select(zero, v[c], v[c] * r);
}

// pixel::slopeNormal(dx, dy, diff, scale, step) on lanes.
template <typename L>
NORMWEAVE_ALWAYS_INLINE void slopeLanes(double dx, double dy, typename L::V diff,
                                        typename L::V step, typename L::V scale,
                                        typename L::V t[3]) {
  using V = typename L::V;
  V v[3] = {L::set(dx), L::set(dy), diff * step * scale};
  normalizeLanes<L>(v);
  V s = L::neg(v[2]);
  t[0] = v[0] * s;
  t[1] = s * v[1];
  t[2] = L::sqrt(v[1] * v[1] + v[0] * v[0]);
  normalizeLanes<L>(t);
}

template <typename L>
NORMWEAVE_ALWAYS_INLINE void windowsGroup(const Windows& s, std::size_t i) {
  using V = typename L::V;
  const V step = L::set(s.step);
  const V scale = L::set(s.scale);
  V t[3];
  slopeLanes<L>(-1, -1, L::load(s.diff[0] + i), step, scale, t);
  V acc[3] = {L::set(0.0) + t[0], L::set(0.0) + t[1], L::set(1.0) + t[2]};
  slopeLanes<L>(0, -1, L::load(s.diff[1] + i), step, scale, t);
  for (int c = 0; c < 3; ++c) acc[c] = acc[c] + t[c];
  slopeLanes<L>(-1, 0, L::load(s.diff[2] + i), step, scale, t);
  for (int c = 0; c < 3; ++c) acc[c] = acc[c] + t[c];
  for (int c = 0; c < 3; ++c) L::store(s.sum[c] + i, acc[c] + L::set(s.centre[c]));
}

template <typename L>
void windows(const Windows& s, std::size_t count) {
  for (std::size_t i = 0; i < count; i += L::kWidth) windowsGroup<L>(s, i);
}

template <typename L>
void units(const Units& s, std::size_t count) {
  for (std::size_t i = 0; i < count; i += L::kWidth) unitsGroup<L>(s, i);
}

template <typename L>
void combination(const Combination& s, std::size_t count) {
  for (std::size_t i = 0; i < count; i += L::kWidth) combinationGroup<L>(s, i);
}

}  // namespace normweave::combine
