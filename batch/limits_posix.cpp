/*
 * Turns POSIX resource limits into room for jobs by subtracting what the process already uses from
 * each soft limit. Open descriptors are counted by probing, and memory in use is read from /proc.
 * Both are snapshots, so whatever is opened or allocated afterwards is not in the answer.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "batch/limits.h"

namespace batch {
namespace {

// Files open now: every descriptor below the limit that is in use. Looked
// at only for a limit low enough to matter.
unsigned filesOpen(rlim_t limit) {
  unsigned open = 0;
  for (rlim_t fd = 0; fd < limit; ++fd) {
    // Only EBADF proves a descriptor closed; another error counts it as open, which errs towards
    // fewer jobs.
    if (fcntl(static_cast<int>(fd), F_GETFD) != -1 || errno != EBADF) ++open;
  }
  return open;
}

// The process's size and its data, in bytes, as the limits count them; 0
// where the system does not say.
void memoryInUse(std::uint64_t& size, std::uint64_t& data) {
  size = 0;
  data = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return;
  unsigned long long pages[6] = {};
  // The first and sixth fields are the total size and the data, in pages. Unless all six parse,
  // both results stay 0 and the whole limit counts as left.
  if (std::fscanf(statm, "%llu %llu %llu %llu %llu %llu", &pages[0], &pages[1], &pages[2],
                  &pages[3], &pages[4], &pages[5]) == 6) {
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    size = pages[0] * page;
    data = pages[5] * page;
  }
  std::fclose(statm);
}

std::uint64_t left(int resource, std::uint64_t used) {
  struct rlimit limit;
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  const auto cap = static_cast<std::uint64_t>(limit.rlim_cur);
  // Use can exceed a limit lowered later, and the unsigned difference would then wrap to a huge
  // value.
  return cap > used ? cap - used : 0;
}

}  // namespace

unsigned jobsWithinOpenFiles(unsigned wanted, unsigned spare) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur >= rlim_t{1} << 16) {
    return std::max(1u, wanted);
  }
  const std::uint64_t used = std::uint64_t{filesOpen(limit.rlim_cur)} + spare;
  const std::uint64_t room = limit.rlim_cur > used ? limit.rlim_cur - used : 0;
  // With a limit of 64, 10 files open and 4 spare, 50 / 6 allows 8 jobs, or fewer if fewer are
  // wanted. No room still gives 1.
  return static_cast<unsigned>(
      std::clamp<std::uint64_t>(room / kFilesPerJob, 1, std::max(1u, wanted)));
}

std::uint64_t memoryLeft() {
  std::uint64_t size = 0;
  std::uint64_t data = 0;
  memoryInUse(size, data);
  return std::min(left(RLIMIT_AS, size), left(RLIMIT_DATA, data));
}

bool fileSizeLimited() {
  struct rlimit limit;
  return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY;
}

std::size_t startOf(const std::string& path, unsigned char* bytes, std::size_t size) {
  // O_NONBLOCK lets the open of a pipe without a writer return at once, and makes a read with no
  // data fail, which ends the loop.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, bytes + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  return got;
}

}  // namespace batch
