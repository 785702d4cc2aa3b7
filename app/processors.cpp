/*
 * Counts the processors that the process's affinity allows, falling back on the hardware count
 * when that query fails or finds none.
 */
#include "processors.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

#include <thread>

unsigned usableProcessors() {
#ifdef _WIN32
  // The processors of the process's affinity mask (those of its group).
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    unsigned count = 0;
    // Each step clears the lowest set bit: 1011 becomes 1010, 1000, then 0, a count of 3.
    for (; process != 0; process &= process - 1) ++count;
    if (count > 0) return count;
  }
#else
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? count : 1;
}
