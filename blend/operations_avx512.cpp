// The normal-map operations eight pixels at a time with AVX-512F (the file
// is built for it and called only where the processor and the system run
// it). No fused multiply-add: every product and sum is rounded on its own.
#include <immintrin.h>

#include <cstdint>

#include "blend/operations_kernel.h"

namespace normweave::ops {
namespace {

struct V {
  __m512d v;
};
inline V operator+(V a, V b) { return {_mm512_add_pd(a.v, b.v)}; }
inline V operator-(V a, V b) { return {_mm512_sub_pd(a.v, b.v)}; }
inline V operator*(V a, V b) { return {_mm512_mul_pd(a.v, b.v)}; }
inline V operator/(V a, V b) { return {_mm512_div_pd(a.v, b.v)}; }

struct Lanes {
  using V = ops::V;
  using M = __mmask8;
  static constexpr std::size_t kWidth = 8;
  static V load(const double* p) { return {_mm512_loadu_pd(p)}; }
  static V set(double x) { return {_mm512_set1_pd(x)}; }
  static void store(double* p, V x) { _mm512_storeu_pd(p, x.v); }
  // The zero-masking forms with every lane kept: GCC 12 warns of the plain
  // forms' undefined source.
  static V sqrt(V x) { return {_mm512_maskz_sqrt_pd(0xff, x.v)}; }
  // The sign bit cleared, as integers (AVX-512F has no floating-point logic).
  static V abs(V x) {
    return {_mm512_castsi512_pd(
        _mm512_and_si512(_mm512_castpd_si512(x.v), _mm512_set1_epi64(0x7fffffffffffffff)))};
  }
  static V min(V a, V b) { return {_mm512_maskz_min_pd(0xff, a.v, b.v)}; }
  static V max(V a, V b) { return {_mm512_maskz_max_pd(0xff, a.v, b.v)}; }
  static V floorInRange(V x) {
    return {_mm512_maskz_roundscale_pd(0xff, x.v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC)};
  }
  static M lt(V a, V b) { return _mm512_cmp_pd_mask(a.v, b.v, _CMP_LT_OQ); }
  static M ge(V a, V b) { return _mm512_cmp_pd_mask(a.v, b.v, _CMP_GE_OQ); }
  static M gt(V a, V b) { return _mm512_cmp_pd_mask(a.v, b.v, _CMP_GT_OQ); }
  static M eq(V a, V b) { return _mm512_cmp_pd_mask(a.v, b.v, _CMP_EQ_OQ); }
  static V select(M m, V a, V b) { return {_mm512_mask_blend_pd(m, b.v, a.v)}; }
  static void storeMask(unsigned char* p, M m) {
    for (int j = 0; j < 8; ++j) p[j] = (m >> j) & 1;
  }
};

}  // namespace

const Forms kAvx512 = formsOfLanes<Lanes>();

}  // namespace normweave::ops
