// The certified combination four pixels at a time with AVX (the file is built
// with -mavx and called only where the processor has AVX). No fused
// multiply-add: every product and sum is rounded on its own.
#include "blend/combine_kernel.h"
#include "blend/lanes_avx.h"

namespace normweave::combine {

const Forms kAvx = {units<lanes::Avx>, combination<lanes::Avx>, windows<lanes::Avx>};

}  // namespace normweave::combine
