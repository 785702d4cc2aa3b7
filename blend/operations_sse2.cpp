// The normal-map operations two pixels at a time with SSE2, which every
// x86-64 processor has.
#include <emmintrin.h>

#include "blend/operations_kernel.h"

namespace normweave::ops {
namespace {

struct V {
  __m128d v;
};
inline V operator+(V a, V b) { return {_mm_add_pd(a.v, b.v)}; }
inline V operator-(V a, V b) { return {_mm_sub_pd(a.v, b.v)}; }
inline V operator*(V a, V b) { return {_mm_mul_pd(a.v, b.v)}; }
inline V operator/(V a, V b) { return {_mm_div_pd(a.v, b.v)}; }

struct Lanes {
  using V = ops::V;
  using M = __m128d;
  static constexpr std::size_t kWidth = 2;
  static V load(const double* p) { return {_mm_loadu_pd(p)}; }
  static V set(double x) { return {_mm_set1_pd(x)}; }
  static void store(double* p, V x) { _mm_storeu_pd(p, x.v); }
  static V sqrt(V x) { return {_mm_sqrt_pd(x.v)}; }
  static V abs(V x) { return {_mm_andnot_pd(_mm_set1_pd(-0.0), x.v)}; }
  static V min(V a, V b) { return {_mm_min_pd(a.v, b.v)}; }
  static V max(V a, V b) { return {_mm_max_pd(a.v, b.v)}; }
  // Truncation: the floor for values from 0 up, and 0 (the clamp's result)
  // for those in (-1, 0).
  static V floorInRange(V x) { return {_mm_cvtepi32_pd(_mm_cvttpd_epi32(x.v))}; }
  static M lt(V a, V b) { return _mm_cmplt_pd(a.v, b.v); }
  static M ge(V a, V b) { return _mm_cmpge_pd(a.v, b.v); }
  static M gt(V a, V b) { return _mm_cmpgt_pd(a.v, b.v); }
  static M eq(V a, V b) { return _mm_cmpeq_pd(a.v, b.v); }
  static V select(M m, V a, V b) { return {_mm_or_pd(_mm_and_pd(m, a.v), _mm_andnot_pd(m, b.v))}; }
  static void storeMask(unsigned char* p, M m) {
    int bits = _mm_movemask_pd(m);
    p[0] = bits & 1;
    p[1] = (bits >> 1) & 1;
  }
};

}  // namespace

const Forms kSse2 = formsOfLanes<Lanes>();

}  // namespace normweave::ops
