// The instruction sets whose forms of the fast pass the tests can run here.
#pragma once

#include <iostream>
#include <vector>

#include "blend/blend_internal.h"

namespace testsupport {

/// The instruction sets this build and processor support; each one left out
/// is noted in the test's output, since its form goes untested.
inline std::vector<normweave::Isa> supportedIsas() {
  std::vector<normweave::Isa> isas;
  for (normweave::Isa isa : normweave::kBlendIsas) {
    if (normweave::isaSupported(isa)) {
      isas.push_back(isa);
    } else {
      std::cout << "[ NOTE     ] " << normweave::isaName(isa)
                << " is not supported here and is not tested\n";
    }
  }
  return isas;
}

}  // namespace testsupport
