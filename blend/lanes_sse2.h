// Two doubles a lane with SSE2, which every x86-64 processor has: the lanes
// the certified combination and the normal-map operations are written over.
// Included only by files built for SSE2.
#pragma once

#include <emmintrin.h>

#include <cstddef>

namespace normweave::lanes {

struct Sse2Vector {
  __m128d v;
};
inline Sse2Vector operator+(Sse2Vector a, Sse2Vector b) { return {_mm_add_pd(a.v, b.v)}; }
inline Sse2Vector operator-(Sse2Vector a, Sse2Vector b) { return {_mm_sub_pd(a.v, b.v)}; }
inline Sse2Vector operator*(Sse2Vector a, Sse2Vector b) { return {_mm_mul_pd(a.v, b.v)}; }
inline Sse2Vector operator/(Sse2Vector a, Sse2Vector b) { return {_mm_div_pd(a.v, b.v)}; }

struct Sse2 {
  using V = Sse2Vector;
  using M = __m128d;
  static constexpr std::size_t kWidth = 2;
  static V load(const double* p) { return {_mm_loadu_pd(p)}; }
  static V set(double x) { return {_mm_set1_pd(x)}; }
  static void store(double* p, V x) { _mm_storeu_pd(p, x.v); }
  static V sqrt(V x) { return {_mm_sqrt_pd(x.v)}; }
  static V abs(V x) { return {_mm_andnot_pd(_mm_set1_pd(-0.0), x.v)}; }
  static V neg(V x) { return {_mm_xor_pd(_mm_set1_pd(-0.0), x.v)}; }
  static V min(V a, V b) { return {_mm_min_pd(a.v, b.v)}; }
  static V max(V a, V b) { return {_mm_max_pd(a.v, b.v)}; }
  // Truncation: the floor for values from 0 up (all the combination gives
  // it), and 0 for those in (-1, 0) (the operations' clamp's result there).
  static V floorInRange(V x) { return {_mm_cvtepi32_pd(_mm_cvttpd_epi32(x.v))}; }
  static M le(V a, V b) { return _mm_cmple_pd(a.v, b.v); }
  static M lt(V a, V b) { return _mm_cmplt_pd(a.v, b.v); }
  static M ge(V a, V b) { return _mm_cmpge_pd(a.v, b.v); }
  static M gt(V a, V b) { return _mm_cmpgt_pd(a.v, b.v); }
  static M eq(V a, V b) { return _mm_cmpeq_pd(a.v, b.v); }
  static M both(M a, M b) { return _mm_and_pd(a, b); }
  static V select(M m, V a, V b) { return {_mm_or_pd(_mm_and_pd(m, a.v), _mm_andnot_pd(m, b.v))}; }
  static void storeMask(unsigned char* p, M m) {
    int bits = _mm_movemask_pd(m);
    p[0] = bits & 1;
    p[1] = (bits >> 1) & 1;
  }
};

}  // namespace normweave::lanes
