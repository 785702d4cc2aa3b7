// The certified combination eight pixels at a time with AVX-512F (the file
// is built for it and called only where the processor and the system run
// it). No fused multiply-add: every product and sum is rounded on its own.
#include "blend/combine_kernel.h"
#include "blend/lanes_avx512.h"

namespace normweave::combine {

const Forms kAvx512 = {units<lanes::Avx512>, combination<lanes::Avx512>, windows<lanes::Avx512>};

}  // namespace normweave::combine
