// The normal-map operations one pixel at a time, in plain C++.
#include <cmath>

#include "blend/operations_kernel.h"

namespace normweave::ops {
namespace {

struct Lanes {
  using V = double;
  using M = bool;
  static constexpr std::size_t kWidth = 1;
  static V load(const double* p) { return *p; }
  static V set(double x) { return x; }
  static void store(double* p, V x) { *p = x; }
  static V sqrt(V x) { return std::sqrt(x); }
  static V abs(V x) { return std::fabs(x); }
  static V min(V a, V b) { return a < b ? a : b; }
  static V max(V a, V b) { return a > b ? a : b; }
  static V floorInRange(V x) { return std::floor(x); }
  static M lt(V a, V b) { return a < b; }
  static M ge(V a, V b) { return a >= b; }
  static M gt(V a, V b) { return a > b; }
  static M eq(V a, V b) { return a == b; }
  static V select(M m, V a, V b) { return m ? a : b; }
  static void storeMask(unsigned char* p, M m) { *p = m ? 1 : 0; }
};

}  // namespace

const Forms kPlain = formsOfLanes<Lanes>();

}  // namespace normweave::ops
