// The normal-map operations eight pixels at a time with AVX-512F (the file
// is built for it and called only where the processor and the system run
// it). No fused multiply-add: every product and sum is rounded on its own.
#include "blend/lanes_avx512.h"
#include "blend/operations_kernel.h"

namespace normweave::ops {

const Forms kAvx512 = formsOfLanes<lanes::Avx512>();

}  // namespace normweave::ops
