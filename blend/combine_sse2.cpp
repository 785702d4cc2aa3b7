// The certified combination two pixels at a time with SSE2, which every
// x86-64 processor has.
#include "blend/combine_kernel.h"
#include "blend/lanes_sse2.h"

namespace normweave::combine {

const Forms kSse2 = {units<lanes::Sse2>, combination<lanes::Sse2>, windows<lanes::Sse2>};

}  // namespace normweave::combine
