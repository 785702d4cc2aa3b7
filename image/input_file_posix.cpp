#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "input_file.h"

std::FILE* openInputFile(const char* path) { return std::fopen(path, "rb"); }

std::FILE* openRegularInputFile(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::FILE* file = nullptr;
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

bool readInputAt(std::FILE* file, std::uint64_t offset, unsigned char* out, std::size_t length) {
  int fd = fileno(file);
  while (length > 0) {
    ssize_t n = pread(fd, out, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}
