// The normal-map operations two pixels at a time with SSE2, which every
// x86-64 processor has.
#include "blend/lanes_sse2.h"
#include "blend/operations_kernel.h"

namespace normweave::ops {

const Forms kSse2 = formsOfLanes<lanes::Sse2>();

}  // namespace normweave::ops
