// One blend under an address-space limit, for BlendMemory in
// blend_memory_test.cpp. The images are made first; then the limit is set
// ROOM bytes above what the process has mapped by then ("none": no limit),
// and the pass runs. It prints two lines:
//   original HASH           the normal map before the pass
//   blended THREADS HASH    the pass ran on THREADS threads and left HASH
//   bad_alloc HASH          std::bad_alloc reached the caller, which found HASH
// Usage: blend_memory_driver pass|ranges WIDTH HEIGHT THREADS ROOM
// "pass" is the whole pass on at most THREADS threads; "ranges" is a
// RowRangeBlender over the image in two ranges.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "blend/blend_internal.h"

namespace {

// Printed with write(2) from a buffer on the stack: no allocation.
void say(const char* line) {
  std::size_t length = std::strlen(line);
  if (write(1, line, length) != static_cast<ssize_t>(length)) std::_Exit(4);
}

std::uint64_t hashOf(const std::vector<unsigned char>& bytes) {
  std::uint64_t hash = 14695981039346656037u;  // FNV-1a
  for (unsigned char b : bytes) hash = (hash ^ b) * 1099511628211u;
  return hash;
}

// Bytes mapped by this process, from /proc/self/statm (in pages).
std::uint64_t mappedBytes() {
  char text[128] = {};
  int fd = open("/proc/self/statm", O_RDONLY);
  if (fd < 0 || read(fd, text, sizeof text - 1) <= 0) std::_Exit(5);
  close(fd);
  return std::strtoull(text, nullptr, 10) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || (std::strcmp(argv[1], "pass") != 0 && std::strcmp(argv[1], "ranges") != 0)) {
    std::fprintf(stderr, "usage: %s pass|ranges WIDTH HEIGHT THREADS ROOM\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const auto width = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const auto height = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const auto threads = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
  const bool limited = std::strcmp(argv[5], "none") != 0;
  const std::uint64_t room = limited ? std::strtoull(argv[5], nullptr, 10) : 0;

  const std::size_t count = std::size_t{width} * height;
  std::vector<unsigned char> bump(count);
  std::vector<unsigned char> rgb(3 * count);
  std::uint32_t state = 1;
  for (unsigned char& b : bump)
    b = static_cast<unsigned char>((state = state * 1103515245 + 12345) >> 24);
  for (unsigned char& b : rgb)
    b = static_cast<unsigned char>((state = state * 1103515245 + 12345) >> 24);
  std::vector<const unsigned char*> bumpRows(height);
  std::vector<unsigned char*> normalRows(height);
  for (std::uint32_t y = 0; y < height; ++y) {
    bumpRows[y] = bump.data() + std::size_t{y} * width;
    normalRows[y] = rgb.data() + 3 * std::size_t{y} * width;
  }
  char line[128];
  std::snprintf(line, sizeof line, "original %016llx\n",
                static_cast<unsigned long long>(hashOf(rgb)));
  say(line);

  if (limited) {
    struct rlimit limit;
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = mappedBytes() + room;
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 6;
  }
  unsigned used = 0;
  try {
    if (mode == "pass") {
      normweave::blendPassWith(normweave::bestIsa(),
                               normweave::PassRows<unsigned char, unsigned char>{
                                   bumpRows.data(), normalRows.data(), width, height},
                               {2.5, normweave::Edges::kWrap, normweave::Green::kDown, threads},
                               &used);
    } else {
      normweave::RowRangeBlender blender(width, height, 2.5, true);
      blender.blend(bumpRows.data(), normalRows.data(), height / 2, height);
      blender.blend(bumpRows.data(), normalRows.data(), 0, height / 2);
      used = 1;
    }
  } catch (const std::bad_alloc&) {
    std::snprintf(line, sizeof line, "bad_alloc %016llx\n",
                  static_cast<unsigned long long>(hashOf(rgb)));
    say(line);
    return 0;
  }
  std::snprintf(line, sizeof line, "blended %u %016llx\n", used,
                static_cast<unsigned long long>(hashOf(rgb)));
  say(line);
  return 0;
}
