// Eight doubles a lane with AVX-512F: the lanes the certified combination
// and the normal-map operations are written over. Included only by files
// built for it, which run only where the processor and the system do.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace normweave::lanes {

struct Avx512Vector {
  __m512d v;
};
inline Avx512Vector operator+(Avx512Vector a, Avx512Vector b) { return {_mm512_add_pd(a.v, b.v)}; }
inline Avx512Vector operator-(Avx512Vector a, Avx512Vector b) { return {_mm512_sub_pd(a.v, b.v)}; }
inline Avx512Vector operator*(Avx512Vector a, Avx512Vector b) { return {_mm512_mul_pd(a.v, b.v)}; }
inline Avx512Vector operator/(Avx512Vector a, Avx512Vector b) { return {_mm512_div_pd(a.v, b.v)}; }

struct Avx512 {
  using V = Avx512Vector;
  using M = __mmask8;
  static constexpr std::size_t kWidth = 8;
  static V load(const double* p) { return {_mm512_loadu_pd(p)}; }
  static V set(double x) { return {_mm512_set1_pd(x)}; }
  static void store(double* p, V x) { _mm512_storeu_pd(p, x.v); }
  // The zero-masking forms with every lane kept: GCC 12 warns of the plain
  // forms' undefined source.
  static V sqrt(V x) { return {_mm512_maskz_sqrt_pd(0xff, x.v)}; }
  static V min(V a, V b) { return {_mm512_maskz_min_pd(0xff, a.v, b.v)}; }
  static V max(V a, V b) { return {_mm512_maskz_max_pd(0xff, a.v, b.v)}; }
  // The sign bit cleared or flipped, as integers (AVX-512F has no
  // floating-point logic).
  static V abs(V x) {
    return {_mm512_castsi512_pd(
        _mm512_and_si512(_mm512_castpd_si512(x.v), _mm512_set1_epi64(0x7fffffffffffffff)))};
  }
  static V neg(V x) {
    return {_mm512_castsi512_pd(
        _mm512_xor_si512(_mm512_castpd_si512(x.v), _mm512_set1_epi64(INT64_MIN)))};
  }
  static V floorInRange(V x) {
    return {_mm512_maskz_roundscale_pd(0xff, x.v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC)};
  }
  static M le(V a, V b) { return _mm512_cmp_pd_mask(a.v, b.v, _CMP_LE_OQ); }
  static M lt(V a, V b) { return _mm512_cmp_pd_mask(a.v, b.v, _CMP_LT_OQ); }
  static M ge(V a, V b) { return _mm512_cmp_pd_mask(a.v, b.v, _CMP_GE_OQ); }
  static M gt(V a, V b) { return _mm512_cmp_pd_mask(a.v, b.v, _CMP_GT_OQ); }
  static M eq(V a, V b) { return _mm512_cmp_pd_mask(a.v, b.v, _CMP_EQ_OQ); }
  static M both(M a, M b) { return static_cast<M>(a & b); }
  static V select(M m, V a, V b) { return {_mm512_mask_blend_pd(m, b.v, a.v)}; }
  static void storeMask(unsigned char* p, M m) {
    for (int j = 0; j < 8; ++j) p[j] = (m >> j) & 1;
  }
};

}  // namespace normweave::lanes
