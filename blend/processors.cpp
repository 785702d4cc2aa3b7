// How many processors this process may run on.
#if defined(__linux__)
#include <sched.h>
#endif

#include <thread>

#include "normweave/blend.h"

namespace normweave {

unsigned usableProcessors() {
#if defined(__linux__)
  // The affinity mask, so that taskset and CPU sets are honoured.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? count : 1;
}

}  // namespace normweave
