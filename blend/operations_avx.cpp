// The normal-map operations four pixels at a time with AVX (the file is
// built with -mavx and called only where the processor has AVX). No fused
// multiply-add: every product and sum is rounded on its own.
#include <immintrin.h>

#include "blend/operations_kernel.h"

namespace normweave::ops {
namespace {

struct V {
  __m256d v;
};
inline V operator+(V a, V b) { return {_mm256_add_pd(a.v, b.v)}; }
inline V operator-(V a, V b) { return {_mm256_sub_pd(a.v, b.v)}; }
inline V operator*(V a, V b) { return {_mm256_mul_pd(a.v, b.v)}; }
inline V operator/(V a, V b) { return {_mm256_div_pd(a.v, b.v)}; }

struct Lanes {
  using V = ops::V;
  using M = __m256d;
  static constexpr std::size_t kWidth = 4;
  static V load(const double* p) { return {_mm256_loadu_pd(p)}; }
  static V set(double x) { return {_mm256_set1_pd(x)}; }
  static void store(double* p, V x) { _mm256_storeu_pd(p, x.v); }
  static V sqrt(V x) { return {_mm256_sqrt_pd(x.v)}; }
  static V abs(V x) { return {_mm256_andnot_pd(_mm256_set1_pd(-0.0), x.v)}; }
  static V min(V a, V b) { return {_mm256_min_pd(a.v, b.v)}; }
  static V max(V a, V b) { return {_mm256_max_pd(a.v, b.v)}; }
  static V floorInRange(V x) { return {_mm256_floor_pd(x.v)}; }
  static M lt(V a, V b) { return _mm256_cmp_pd(a.v, b.v, _CMP_LT_OQ); }
  static M ge(V a, V b) { return _mm256_cmp_pd(a.v, b.v, _CMP_GE_OQ); }
  static M gt(V a, V b) { return _mm256_cmp_pd(a.v, b.v, _CMP_GT_OQ); }
  static M eq(V a, V b) { return _mm256_cmp_pd(a.v, b.v, _CMP_EQ_OQ); }
  static V select(M m, V a, V b) { return {_mm256_blendv_pd(b.v, a.v, m)}; }
  static void storeMask(unsigned char* p, M m) {
    int bits = _mm256_movemask_pd(m);
    for (int j = 0; j < 4; ++j) p[j] = (bits >> j) & 1;
  }
};

}  // namespace

const Forms kAvx = formsOfLanes<Lanes>();

}  // namespace normweave::ops
