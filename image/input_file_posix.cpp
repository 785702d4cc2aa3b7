/*
 * Opens input files, reads them at given offsets and takes snapshots of their state with POSIX
 * calls. Streams are reduced to their descriptors, so the queries go to the kernel and bypass
 * stdio's buffer and position. Both snapshot functions, by stream and by path, fill their result
 * through lookOf(), so their fields can be compared directly.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "image/input_file.h"

std::FILE* openInputFile(const char* path) { return std::fopen(path, "rb"); }

std::FILE* openRegularInputFile(const char* path) {
  struct stat st;
  // Checked before opening, since merely opening a device or FIFO can have effects of its own.
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::FILE* file = nullptr;
  // The name may have changed hands since stat(), so the opened descriptor is judged again. Until
  // fdopen() succeeds the descriptor is not the stream's and must be closed here.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(file = fdopen(fd, "rb"))) {
    ::close(fd);
    return nullptr;
  }
  return file;
}

bool inputFileStatus(std::FILE* file, bool* regular, std::uint64_t* size) {
  struct stat st;
  if (fstat(fileno(file), &st) != 0) return false;
  *regular = S_ISREG(st.st_mode);
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

long long readInputSome(std::FILE* file, std::uint64_t offset, unsigned char* out,
                        std::size_t length) {
  for (;;) {
    // A signal before any byte arrives gives EINTR and is retried; a short count is returned as it
    // is, and readInputAt() loops over it.
    ssize_t n = pread(fileno(file), out, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

namespace {

// The modification and change times (macOS names them apart).
#if defined(__APPLE__)
const timespec& modifiedOf(const struct stat& st) { return st.st_mtimespec; }
const timespec& changedOf(const struct stat& st) { return st.st_ctimespec; }
#else
const timespec& modifiedOf(const struct stat& st) { return st.st_mtim; }
const timespec& changedOf(const struct stat& st) { return st.st_ctim; }
#endif

bool lookOf(const struct stat& st, InputFileLook* look) {
  // Leaves `look` untouched on refusal.
  if (!S_ISREG(st.st_mode)) return false;
  look->device = static_cast<std::uint64_t>(st.st_dev);
  look->inode = static_cast<std::uint64_t>(st.st_ino);
  look->size = static_cast<std::uint64_t>(st.st_size);
  look->modifiedSeconds = modifiedOf(st).tv_sec;
  look->modifiedFraction = modifiedOf(st).tv_nsec;
  look->changedSeconds = changedOf(st).tv_sec;
  look->changedFraction = changedOf(st).tv_nsec;
  return true;
}

}  // namespace

bool lookAtInputFile(std::FILE* file, InputFileLook* look) {
  struct stat st;
  return fstat(fileno(file), &st) == 0 && lookOf(st, look);
}

bool lookAtInputPath(const char* path, InputFileLook* look) {
  struct stat st;
  return stat(path, &st) == 0 && lookOf(st, look);
}

bool secondsNow(std::int64_t* seconds) {
  timespec now{};
  // The realtime clock counts from 1970, as st_mtim and st_ctim do; a monotonic clock could not be
  // compared with them.
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  *seconds = now.tv_sec;
  return true;
}
