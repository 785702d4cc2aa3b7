// The certified combination one pixel at a time, in plain C++.
#include "combine_kernel.h"

namespace normweave::combine {

const Forms kScalar = {units<ScalarLanes>, combination<ScalarLanes>, windows<ScalarLanes>,
                       interior<ScalarLanes>};

}  // namespace normweave::combine
