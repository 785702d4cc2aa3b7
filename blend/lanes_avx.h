// Four doubles a lane with AVX: the lanes the certified combination and the
// normal-map operations are written over. Included only by files built with
// -mavx, which run only where the processor has AVX.
#pragma once

#include <immintrin.h>

#include <cstddef>

namespace normweave::lanes {

// Packs four doubles into one register behind ordinary operators and a set of static functions, so
// that code templated on a lane type can be written once as plain arithmetic. Values enter through
// load or set, the comparisons turn them into masks, and both, select and storeMask consume those
// masks. The member names match those of the SSE2, AVX-512 and plain lanes, so a change to the
// interface here has to be made there too.
struct AvxVector {
  __m256d v;
};
inline AvxVector operator+(AvxVector a, AvxVector b) { return {_mm256_add_pd(a.v, b.v)}; }
inline AvxVector operator-(AvxVector a, AvxVector b) { return {_mm256_sub_pd(a.v, b.v)}; }
inline AvxVector operator*(AvxVector a, AvxVector b) { return {_mm256_mul_pd(a.v, b.v)}; }
inline AvxVector operator/(AvxVector a, AvxVector b) { return {_mm256_div_pd(a.v, b.v)}; }

struct Avx {
  using V = AvxVector;
  using M = __m256d;
  static constexpr std::size_t kWidth = 4;
  // The unaligned form: p needs room for four doubles but no 32-byte alignment.
  static V load(const double* p) { return {_mm256_loadu_pd(p)}; }
  static V set(double x) { return {_mm256_set1_pd(x)}; }
  static void store(double* p, V x) { _mm256_storeu_pd(p, x.v); }
  static V sqrt(V x) { return {_mm256_sqrt_pd(x.v)}; }
  // -0.0 has only the sign bit set, so andnot clears just that bit.
  static V abs(V x) { return {_mm256_andnot_pd(_mm256_set1_pd(-0.0), x.v)}; }
  static V neg(V x) { return {_mm256_xor_pd(_mm256_set1_pd(-0.0), x.v)}; }
  // With a NaN in either operand, or two zeros, the result is b, as in the plain lanes' a < b ? a
  // : b.
  static V min(V a, V b) { return {_mm256_min_pd(a.v, b.v)}; }
  static V max(V a, V b) { return {_mm256_max_pd(a.v, b.v)}; }
  static V floorInRange(V x) { return {_mm256_floor_pd(x.v)}; }
  static M le(V a, V b) { return _mm256_cmp_pd(a.v, b.v, _CMP_LE_OQ); }
  static M lt(V a, V b) { return _mm256_cmp_pd(a.v, b.v, _CMP_LT_OQ); }
  static M ge(V a, V b) { return _mm256_cmp_pd(a.v, b.v, _CMP_GE_OQ); }
  static M gt(V a, V b) { return _mm256_cmp_pd(a.v, b.v, _CMP_GT_OQ); }
  static M eq(V a, V b) { return _mm256_cmp_pd(a.v, b.v, _CMP_EQ_OQ); }
  static M both(M a, M b) { return _mm256_and_pd(a, b); }
  // blendv takes its second operand where the mask is set, hence b before a.
  static V select(M m, V a, V b) { return {_mm256_blendv_pd(b.v, a.v, m)}; }
  static void storeMask(unsigned char* p, M m) {
    int bits = _mm256_movemask_pd(m);
    for (int j = 0; j < 4; ++j) p[j] = (bits >> j) & 1;
  }
};

}  // namespace normweave::lanes
