// What the process's limits allow a batch to run at once: open files and
// memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace batch {

/// The files a job holds open at once, at most: both maps (the height map
/// read beside the normal map), the destination, its temporary file and
/// its folder, and one for a look at a header or a folder's sync.
constexpr unsigned kFilesPerJob = 6;

/// How many jobs may run at once within the open-file limit (RLIMIT_NOFILE;
/// on Windows the C library's streams), the files open now and `spare`
/// more for the run itself; at least 1, at most `wanted`.
unsigned jobsWithinOpenFiles(unsigned wanted, unsigned spare);

/// Whether the size of the files this process writes may be limited
/// (RLIMIT_FSIZE set, or not known); never on Windows.
bool fileSizeLimited();

/// The memory the process may yet take (below RLIMIT_AS and RLIMIT_DATA,
/// less what it has now; on Windows below the memory limit of its job
/// object); UINT64_MAX when nothing limits it.
std::uint64_t memoryLeft();

/// A PNG file's header, read from its first bytes without decoding it.
struct Header {
  bool known = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int depth = 0;     // bits a sample
  int channels = 0;  // samples a pixel, a palette index counting as one
};

/// The header of the regular file at `path`; not known for anything else
/// (a pipe is never opened, as its data would be taken).
Header headerOf(const std::string& path);

/// Reads up to `size` bytes from the start of the regular file at `path`,
/// never waiting on a file that became a pipe meanwhile: how many it read.
std::size_t startOf(const std::string& path, unsigned char* bytes, std::size_t size);

/// The memory a thread takes as the limits count it: its stack and the
/// arena its allocations come from (glibc reserves 64 MiB of address space
/// for each).
constexpr std::uint64_t kThreadMemory = 72u << 20;

/// The memory a job with these maps takes at most, roughly: both maps
/// whole, the normal map again at `outputDepth` bits where that differs,
/// the rows and compressed data of the output, its buffers, and the threads
/// it starts for `processors` (blending, compressing, reading the height
/// map); its images count nothing where a header is not known.
std::uint64_t jobMemory(const Header& normal, const Header& height, int outputDepth,
                        unsigned processors);

}  // namespace batch
