// How many processors this process may run on.
#if defined(__linux__)
#include <sched.h>
#elif defined(_WIN32)
#include <windows.h>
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
#elif defined(_WIN32)
  // The process's affinity mask (the processors of its group).
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    unsigned count = 0;
    for (; process != 0; process &= process - 1) ++count;
    if (count > 0) return count;
  }
#endif
  unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? count : 1;
}

}  // namespace normweave
