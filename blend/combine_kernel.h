// The body of every form of the certified combination, written once over a
// lane type L (one double, or a vector of them). Each instruction set's file
// instantiates it with its own L, kept in an unnamed namespace so that no
// code built for one instruction set can be linked into another's callers.
//
// L provides: V (lanes of doubles) and M (lanes of truth values), kWidth,
// load, gather (lane j from base[index[j]]), set, sqrt, abs, neg (the sign
// flipped, as unary minus), floorInRange (floor for values in [0, 2^31);
// others give an arbitrary value), the comparisons le, lt, ge, eq, the mask
// conjunction both, select (a where the mask is set, else b), store,
// storeMask, and maskBits (bit j set where lane j's is). V has + - * /.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "combine.h"

namespace normweave::combine {

/// The certified interval around each fast component is this over |o|, far
/// above the few 1e-14 / |o| the derivation in BOUND.md allows for.
inline constexpr double kMargin = 1e-12;
/// Below this squared length of o the pixel is left to the plain operations.
inline constexpr double kMinLengthSquared = 1e-6;
/// Groups of lanes the interior step works on at once: with four, one
/// pixel's chain of square roots and quotients waits less for the last.
inline constexpr std::size_t kInteriorGroups = 4;

namespace {

// One double a lane: the plain form, and every form's pixels left over.
struct ScalarLanes {
  using V = double;
  using M = bool;
  static constexpr std::size_t kWidth = 1;
  static V load(const double* p) { return *p; }
  static V gather(const double* base, const std::int32_t* index) { return base[index[0]]; }
  static V set(double x) { return x; }
  static V sqrt(V x) { return std::sqrt(x); }
  static V abs(V x) { return std::fabs(x); }
  static V neg(V x) { return -x; }
  static V floorInRange(V x) { return std::floor(x); }
  static M le(V a, V b) { return a <= b; }
  static M lt(V a, V b) { return a < b; }
  static M ge(V a, V b) { return a >= b; }
  static M eq(V a, V b) { return a == b; }
  static M both(M a, M b) { return a && b; }
  static V select(M m, V a, V b) { return m ? a : b; }
  static void store(double* p, V x) { *p = x; }
  static void storeMask(unsigned char* p, M m) { *p = m ? 1 : 0; }
  static unsigned maskBits(M m) { return m ? 1u : 0u; }
};

}  // namespace

// The unit vector of (in[0], in[1], in[2]) and the sines of its components'
// angles.
template <typename L>
__attribute__((always_inline)) inline void unitLanes(const typename L::V in[3],
                                                     typename L::V unit[3], typename L::V sine[3]) {
  using V = typename L::V;
  const V one = L::set(1.0);
  // By exactly the operations of normalize(): the length from
  // (x*x + y*y) + z*z, one reciprocal, three products. No input has length 0
  // (a window sum's z is at least 1 unless it is not a number, and every
  // decoded component, 8-bit or 16-bit, is at least 1/65535 away from 0), so
  // normalize()'s test for 0 never applies.
  V r = one / L::sqrt(in[0] * in[0] + in[1] * in[1] + in[2] * in[2]);
  for (int c = 0; c < 3; ++c) {
    unit[c] = in[c] * r;
    // sin(acos(u)), in the form that stays accurate near |u| = 1.
    sine[c] = L::sqrt((one - unit[c]) * (one + unit[c]));
  }
}

template <typename L>
__attribute__((always_inline)) inline void unitsGroup(const Units& s, std::size_t i) {
  typename L::V in[3] = {L::load(s.in[0] + i), L::load(s.in[1] + i), L::load(s.in[2] + i)};
  typename L::V unit[3];
  typename L::V sine[3];
  unitLanes<L>(in, unit, sine);
  for (int c = 0; c < 3; ++c) {
    L::store(s.unit[c] + i, unit[c]);
    L::store(s.sine[c] + i, sine[c]);
  }
}

// The combination of unit window normals b and unit stored normals m with
// their sines: the quantized components k (as doubles) and whether each
// lane is certified.
template <typename L>
__attribute__((always_inline)) inline typename L::M combineLanes(
    const typename L::V b[3], const typename L::V sb[3], const typename L::V m[3],
    const typename L::V sm[3], double halfValue, double topValue, typename L::V k[3]) {
  using V = typename L::V;
  using M = typename L::M;
  const V one = L::set(1.0);
  M ok = L::ge(one, one);
  for (int c = 0; c < 3; ++c) {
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
  const V half = L::set(halfValue);
  const V zero = L::set(0.0);
  const V top = L::set(topValue);
  V o[3] = {ox * r, oy * r, oz * r};
  for (int c = 0; c < 3; ++c) {
    V low = ((o[c] - margin) + one) * half;
    V high = ((o[c] + margin) + one) * half;
    k[c] = L::floorInRange(low);
    ok = L::both(ok, L::both(L::both(L::ge(low, zero), L::lt(high, top)),
                             L::eq(k[c], L::floorInRange(high))));
  }
  return ok;
}

template <typename L>
__attribute__((always_inline)) inline void combinationGroup(const Combination& s, std::size_t i) {
  using V = typename L::V;
  V b[3];
  V sb[3];
  V m[3];
  V sm[3];
  for (int c = 0; c < 3; ++c) {
    b[c] = L::load(s.b[c] + i);
    sb[c] = L::load(s.sb[c] + i);
    m[c] = L::load(s.m[c] + i);
    sm[c] = L::load(s.sm[c] + i);
  }
  V k[3];
  typename L::M ok = combineLanes<L>(b, sb, m, sm, s.half, s.top, k);
  for (int c = 0; c < 3; ++c) L::store(s.k[c] + i, k[c]);
  L::storeMask(s.certified + i, ok);
}

// G groups of L::kWidth interior pixels from i on, stage by stage, so that
// the groups' long chains of square roots and quotients overlap; returns
// how many pixels were not certified.
template <typename L, std::size_t G>
__attribute__((always_inline)) inline std::size_t interiorGroups(const Interior& s, std::size_t i) {
  using V = typename L::V;
  constexpr std::size_t kCount = G * L::kWidth;
  // Each pixel's table entries (three doubles each) for its window cells,
  // and its stored bytes, green flipped for Y up.
  std::int32_t upLeft[kCount];
  std::int32_t upper[kCount];
  std::int32_t left[kCount];
  std::int32_t colour[3][kCount];
  for (std::size_t j = 0; j < kCount; ++j) {
    std::size_t p = i + j;
    int c0 = s.here[p];
    upLeft[j] = 3 * (c0 - s.up[p - 1] + 255);
    upper[j] = 3 * (c0 - s.up[p] + 255);
    left[j] = 3 * (c0 - s.here[p - 1] + 255);
    const unsigned char* q = s.rgb + 3 * p;
    colour[0][j] = q[0];
    colour[1][j] = q[1] ^ s.greenMask;
    colour[2][j] = q[2];
  }
  V b[G][3];
  V sb[G][3];
  V m[G][3];
  V sm[G][3];
  for (std::size_t g = 0; g < G; ++g) {
    std::size_t lane = g * L::kWidth;
    V window[3];
    V stored[3];
    for (int c = 0; c < 3; ++c) {
      window[c] = ((L::gather(s.upLeft + c, upLeft + lane) + L::gather(s.upper + c, upper + lane)) +
                   L::gather(s.left + c, left + lane)) +
                  L::set(s.centre[c]);
      stored[c] = L::gather(s.decoded, colour[c] + lane);
    }
    unitLanes<L>(window, b[g], sb[g]);
    unitLanes<L>(stored, m[g], sm[g]);
  }
  double byte[3][kCount];
  unsigned bits = 0;
  for (std::size_t g = 0; g < G; ++g) {
    V k[3];
    bits |= L::maskBits(combineLanes<L>(b[g], sb[g], m[g], sm[g], 127.5, 256.0, k))
            << (g * L::kWidth);
    for (int c = 0; c < 3; ++c) L::store(byte[c] + g * L::kWidth, k[c]);
  }
  std::size_t uncertified = 0;
  for (std::size_t j = 0; j < kCount; ++j) {
    bool certified = (bits >> j) & 1;
    s.certified[i + j] = certified;
    if (!certified) {
      ++uncertified;
      continue;
    }
    unsigned char* q = s.rgb + 3 * (i + j);
    q[0] = static_cast<unsigned char>(byte[0][j]);
    q[1] = static_cast<unsigned char>(static_cast<int>(byte[1][j]) ^ s.greenMask);
    q[2] = static_cast<unsigned char>(byte[2][j]);
  }
  return uncertified;
}

// normalize() on lanes: a vector of length exactly 0 is left as it is.
template <typename L>
__attribute__((always_inline)) inline void normalizeLanes(typename L::V v[3]) {
  using V = typename L::V;
  V length = L::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  V r = L::set(1.0) / length;
  typename L::M zero = L::eq(length, L::set(0.0));
  for (int c = 0; c < 3; ++c) v[c] = L::select(zero, v[c], v[c] * r);
}

// pixel::slopeNormal(dx, dy, diff, scale, step) on lanes.
template <typename L>
__attribute__((always_inline)) inline void slopeLanes(double dx, double dy, typename L::V diff,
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
__attribute__((always_inline)) inline void windowsGroup(const Windows& s, std::size_t i) {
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

// kInteriorGroups groups of L's lanes at a time, then the pixels left over
// one at a time.
template <typename L>
std::size_t interior(const Interior& s, std::size_t count) {
  constexpr std::size_t kStep = kInteriorGroups * L::kWidth;
  std::size_t uncertified = 0;
  std::size_t i = 0;
  for (; i + kStep <= count; i += kStep) uncertified += interiorGroups<L, kInteriorGroups>(s, i);
  for (; i < count; ++i) uncertified += interiorGroups<ScalarLanes, 1>(s, i);
  return uncertified;
}

}  // namespace normweave::combine
