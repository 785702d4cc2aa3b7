#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "batch/limits.h"
#include "system/system_path.h"
// psapi.h needs windows.h first.
#include <psapi.h>

namespace batch {
namespace {

// The memory the process has committed, as its job object counts it.
std::uint64_t committed() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.PagefileUsage;
}

}  // namespace

// No limit on descriptors; the C library's streams are counted against its
// own (512 by default), three of them standard ones.
unsigned jobsWithinOpenFiles(unsigned wanted, unsigned spare) {
  const auto streams = static_cast<std::uint64_t>(std::max(0, _getmaxstdio()));
  const std::uint64_t used = std::uint64_t{3} + spare;
  const std::uint64_t room = streams > used ? streams - used : 0;
  return static_cast<unsigned>(
      std::clamp<std::uint64_t>(room / kFilesPerJob, 1, std::max(1u, wanted)));
}

// The job object's limit on the process's memory, or on the job's; none
// outside a job, or in one without such a limit.
std::uint64_t memoryLeft() {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &info, sizeof info,
                                 nullptr)) {
    return UINT64_MAX;
  }
  const DWORD flags = info.BasicLimitInformation.LimitFlags;
  std::uint64_t cap = UINT64_MAX;
  if (flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY)
    cap = std::min<std::uint64_t>(cap, info.ProcessMemoryLimit);
  if (flags & JOB_OBJECT_LIMIT_JOB_MEMORY) cap = std::min<std::uint64_t>(cap, info.JobMemoryLimit);
  if (cap == UINT64_MAX) return cap;
  const std::uint64_t used = committed();
  return cap > used ? cap - used : 0;
}

bool fileSizeLimited() { return false; }

// A pipe cannot take a regular file's name here: the file opened as one.
std::size_t startOf(const std::string& path, unsigned char* bytes, std::size_t size) {
  std::FILE* file = openFile(path.c_str(), "rb");
  if (!file) return 0;
  const std::size_t got = std::fread(bytes, 1, size, file);
  std::fclose(file);
  return got;
}

}  // namespace batch
