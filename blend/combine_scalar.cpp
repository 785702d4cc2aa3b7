// The certified combination one pixel at a time, in plain C++.
#include "blend/combine_kernel.h"
#include "blend/lanes_plain.h"

namespace normweave::combine {

const Forms kPlain = {units<lanes::Plain>, combination<lanes::Plain>, windows<lanes::Plain>};

}  // namespace normweave::combine
