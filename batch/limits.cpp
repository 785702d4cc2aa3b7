#include "batch/limits.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace batch {
namespace {

// What a job's buffers take beside its images: the allocator grows an
// arena 32 MiB at a time, as the batch asks it to.
constexpr std::uint64_t kJobBase = 32u << 20;

// Files open now: every descriptor below the limit that is in use. Looked
// at only for a limit low enough to matter.
unsigned filesOpen(rlim_t limit) {
  unsigned open = 0;
  for (rlim_t fd = 0; fd < limit; ++fd) {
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
  return cap > used ? cap - used : 0;
}

std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint64_t imageBytes(const Header& header, int depth) {
  const std::uint64_t rowBytes =
      (std::uint64_t{header.width} * static_cast<unsigned>(header.channels * depth) + 7) / 8 + 1;
  return rowBytes * header.height;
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
  return static_cast<unsigned>(
      std::clamp<std::uint64_t>(room / kFilesPerJob, 1, std::max(1u, wanted)));
}

std::uint64_t memoryLeft() {
  std::uint64_t size = 0;
  std::uint64_t data = 0;
  memoryInUse(size, data);
  return std::min(left(RLIMIT_AS, size), left(RLIMIT_DATA, data));
}

Header headerOf(const std::string& path) {
  Header header;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return header;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return header;
  unsigned char bytes[26];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  static const unsigned char kStart[16] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                                           0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  if (got < sizeof bytes || std::memcmp(bytes, kStart, sizeof kStart) != 0) return header;
  const int colorType = bytes[25];
  const int channels[7] = {1, 0, 3, 1, 2, 0, 4};
  if (colorType > 6 || channels[colorType] == 0) return header;
  header.width = be32(bytes + 16);
  header.height = be32(bytes + 20);
  header.depth = bytes[24];
  header.channels = channels[colorType];
  header.known = true;
  return header;
}

std::uint64_t jobMemory(const Header& normal, const Header& height, int outputDepth,
                        unsigned processors) {
  std::uint64_t bytes = kJobBase + (2 * std::uint64_t{processors} + 1) * kThreadMemory;
  if (normal.known) {
    bytes += imageBytes(normal, normal.depth);
    const std::uint64_t output = imageBytes(normal, outputDepth);
    if (outputDepth != normal.depth) bytes += output;
    bytes += 2 * output;  // its rows as filtered and as compressed, at most
  }
  if (height.known) bytes += imageBytes(height, height.depth);
  return bytes;
}

}  // namespace batch
