// One double a lane, in plain C++: the lanes the certified combination and
// the normal-map operations are written over, for their plain forms.
#pragma once

#include <cmath>
#include <cstddef>

namespace normweave::lanes {

struct Plain {
  using V = double;
  using M = bool;
  static constexpr std::size_t kWidth = 1;
  static V load(const double* p) { return *p; }
  static V set(double x) { return x; }
  static void store(double* p, V x) { *p = x; }
  static V sqrt(V x) { return std::sqrt(x); }
  static V abs(V x) { return std::fabs(x); }
  static V neg(V x) { return -x; }
  static V min(V a, V b) { return a < b ? a : b; }
  static V max(V a, V b) { return a > b ? a : b; }
  static V floorInRange(V x) { return std::floor(x); }
  static M le(V a, V b) { return a <= b; }
  static M lt(V a, V b) { return a < b; }
  static M ge(V a, V b) { return a >= b; }
  static M gt(V a, V b) { return a > b; }
  static M eq(V a, V b) { return a == b; }
  static M both(M a, M b) { return a && b; }
  static V select(M m, V a, V b) { return m ? a : b; }
  static void storeMask(unsigned char* p, M m) { *p = m ? 1 : 0; }
};

}  // namespace normweave::lanes
