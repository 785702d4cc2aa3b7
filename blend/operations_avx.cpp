// The normal-map operations four pixels at a time with AVX (the file is
// built with -mavx and called only where the processor has AVX). No fused
// multiply-add: every product and sum is rounded on its own.
#include "blend/lanes_avx.h"
#include "blend/operations_kernel.h"

namespace normweave::ops {

const Forms kAvx = formsOfLanes<lanes::Avx>();

}  // namespace normweave::ops
