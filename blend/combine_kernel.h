// The body of every form of the certified combination, written once over a
// lane type L (one double, or a vector of them). Each instruction set's file
// instantiates it with its own L, kept in an unnamed namespace so that no
// code built for one instruction set can be linked into another's callers.
//
// L provides: V (lanes of doubles) and M (lanes of truth values), kWidth,
// load, set, sqrt, abs, floorInRange (floor for values in [0, 2^31); others
// give an arbitrary value), the comparisons le, lt, ge, eq, the mask
// conjunction both, and store, storeMask. V has + - * /.
#pragma once

#include <cstddef>

#include "combine.h"

namespace normweave::combine {

/// The certified interval around each fast component is this over |o|, far
/// above the few 1e-14 / |o| the derivation in BOUND.md allows for.
inline constexpr double kMargin = 1e-12;
/// Below this squared length of o the pixel is left to the plain operations.
inline constexpr double kMinLengthSquared = 1e-6;

template <typename L>
inline void combineGroup(const Span& s, std::size_t i) {
  using V = typename L::V;
  using M = typename L::M;
  const V one = L::set(1.0);

  // b and m by exactly the operations of normalize(): the length from
  // (x*x + y*y) + z*z, one reciprocal, three products. Neither can have
  // length 0 (the window sum's z is at least 1 unless it is not a number,
  // and every decoded component is at least 1/255 away from 0), so
  // normalize()'s test for 0 never applies.
  V ax = L::load(s.ax + i);
  V ay = L::load(s.ay + i);
  V az = L::load(s.az + i);
  V r = one / L::sqrt(ax * ax + ay * ay + az * az);
  V bx = ax * r;
  V by = ay * r;
  V bz = az * r;
  V mx = L::load(s.mx + i);
  V my = L::load(s.my + i);
  V mz = L::load(s.mz + i);
  r = one / L::sqrt(mx * mx + my * my + mz * mz);
  mx = mx * r;
  my = my * r;
  mz = mz * r;

  // sin(acos(u)) = sqrt((1 - u) * (1 + u)), accurate near |u| = 1.
  V sbx = L::sqrt((one - bx) * (one + bx));
  V sby = L::sqrt((one - by) * (one + by));
  V sbz = L::sqrt((one - bz) * (one + bz));
  V smx = L::sqrt((one - mx) * (one + mx));
  V smy = L::sqrt((one - my) * (one + my));
  V smz = L::sqrt((one - mz) * (one + mz));

  // cos(acos(b) - pi/2 + acos(m)) = sin(acos(b) + acos(m)) for x and y,
  // cos(acos(b) + acos(m)) for z, by the angle-sum identities.
  V ox = mx * sbx + bx * smx;
  V oy = my * sby + by * smy;
  V oz = bz * mz - sbz * smz;
  V lengthSquared = ox * ox + oy * oy + oz * oz;
  r = one / L::sqrt(lengthSquared);
  V margin = L::set(kMargin) * r;

  M ok = L::both(L::both(L::le(L::abs(bx), one), L::le(L::abs(by), one)),
                 L::both(L::le(L::abs(bz), one), L::ge(lengthSquared, L::set(kMinLengthSquared))));
  ok = L::both(
      ok, L::both(L::both(L::le(L::abs(mx), one), L::le(L::abs(my), one)), L::le(L::abs(mz), one)));

  // The byte is floor((c + 1) * 127.5); it is certain when both ends of the
  // interval around c give the same one, in 0..255 so that no clamp applies.
  const V half = L::set(127.5);
  const V zero = L::set(0.0);
  const V top = L::set(256.0);
  auto quantize = [&](V c, double* out) {
    V low = ((c - margin) + one) * half;
    V high = ((c + margin) + one) * half;
    V k = L::floorInRange(low);
    ok = L::both(
        ok, L::both(L::both(L::ge(low, zero), L::lt(high, top)), L::eq(k, L::floorInRange(high))));
    L::store(out + i, k);
  };
  quantize(ox * r, s.kx);
  quantize(oy * r, s.ky);
  quantize(oz * r, s.kz);
  L::storeMask(s.certified + i, ok);
}

template <typename L>
inline void combineSpan(const Span& s, std::size_t count) {
  for (std::size_t i = 0; i < count; i += L::kWidth) combineGroup<L>(s, i);
}

}  // namespace normweave::combine
