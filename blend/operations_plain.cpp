// The normal-map operations one pixel at a time, in plain C++.
#include "blend/lanes_plain.h"
#include "blend/operations_kernel.h"

namespace normweave::ops {

const Forms kPlain = formsOfLanes<lanes::Plain>();

}  // namespace normweave::ops
