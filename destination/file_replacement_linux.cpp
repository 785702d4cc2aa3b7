// The Linux calls under FileReplacement: unnamed temporary files (O_TMPFILE)
// linked into place through /proc/self/fd, the open file's path from there,
// getrandom, fallocate, and a stream that hands each few megabytes to the
// kernel's writeback as it goes (fopencookie, sync_file_range).
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "destination/file_replacement.h"
#include "destination/replacement_system.h"
#include "destination/signal_cleanup.h"

namespace replacement {
namespace {

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A temporary file's stream: each further few megabytes are handed to the
// kernel's writeback as soon as they are written, so that the sync before
// the file is put in place waits only for the tail rather than for the whole
// file. Durability is the sync's, as before.
constexpr off_t kWritebackStep = off_t{8} << 20;

struct WritebackFile {
  int fd;
  off_t written;
  off_t handedOver;
};

ssize_t writeWithWriteback(void* cookie, const char* data, std::size_t size) {
  auto* file = static_cast<WritebackFile*>(cookie);
  std::size_t done = writeAsMuch(file->fd, data, size);
  file->written += static_cast<off_t>(done);
  if (file->written - file->handedOver >= kWritebackStep) {
    (void)sync_file_range(file->fd, file->handedOver, file->written - file->handedOver,
                          SYNC_FILE_RANGE_WRITE);
    file->handedOver = file->written;
  }
  return static_cast<ssize_t>(done);  // short on failure, with errno set
}

int closeWriteback(void* cookie) {
  auto* file = static_cast<WritebackFile*>(cookie);
  int status = ::close(file->fd);
  std::free(file);
  return status;
}

std::FILE* openWriteback(int fd, char** buffer) {
  std::size_t size = streamBufferBytes(fd);
  auto* cookie = static_cast<WritebackFile*>(std::malloc(sizeof(WritebackFile)));
  char* bytes = static_cast<char*>(std::malloc(size));
  std::FILE* file = nullptr;
  if (cookie && bytes) {
    *cookie = WritebackFile{fd, 0, 0};
    cookie_io_functions_t functions{nullptr, writeWithWriteback, nullptr, closeWriteback};
    file = fopencookie(cookie, "w", functions);
  }
  if (!file) {
    std::free(cookie);
    std::free(bytes);
    return nullptr;
  }
  (void)setvbuf(file, bytes, _IOFBF, size);
  *buffer = bytes;
  return file;
}

}  // namespace

// Where the open file is now, as the kernel tracks it through links and
// renames.
bool locate(int fd, const struct stat& file, const char* /*path*/, std::string* location) {
  char buf[PATH_MAX];
  ssize_t n = readlink(procPath(fd).c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf || buf[0] != '/') return false;
  location->assign(buf, static_cast<std::size_t>(n));
  return file.st_nlink > 0 && names(*location, file);
}

void randomBytes(unsigned char* bytes, std::size_t size) {
  if (getrandom(bytes, size, 0) == static_cast<ssize_t>(size)) return;
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(std::rand());
}

int openUnnamed(const std::string& directory, mode_t mode) {
  return ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
}

// Allocates the blocks; where the file system cannot, writes the part of
// `data` beyond the old end first.
bool reserveSpace(int fd, off_t oldSize, const unsigned char* data, std::size_t size) {
  auto newSize = static_cast<off_t>(size);
  if (fallocate(fd, 0, 0, newSize) == 0) return true;
  bool reserved = false;
  if (errno == EOPNOTSUPP) {
    reserved = newSize <= oldSize ||
               writeAll(fd, data + oldSize, static_cast<std::size_t>(newSize - oldSize), oldSize);
  }
  struct stat st;
  if (!reserved && fstat(fd, &st) == 0 && st.st_size > oldSize) (void)ftruncate(fd, oldSize);
  return reserved;
}

std::FILE* openStream(int fd, char** buffer) { return openWriteback(fd, buffer); }

}  // namespace replacement

using namespace replacement;

// Where nothing at all is at the destination's path (not even a dangling
// link, which only the kernel's own open may follow), nothing is created
// there before commit(): the contents go to an unnamed temporary file in the
// directory, which the directory allows or refuses as it would the file, and
// commit() links the complete file to the name. So no signal, not even
// SIGKILL, can leave an empty or partial file where there was none. False,
// having changed nothing, where that is not the case or not possible (no
// unnamed temporary files here, say): the plain open then decides.
bool FileReplacement::openNew(const char* destination) {
  struct stat st;
  if (lstat(destination, &st) == 0 || errno != ENOENT) return false;
  std::string path(destination);
  std::size_t slash = path.rfind('/');
  std::string directory = directoryOf(path);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  int dir = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  int fd = openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  std::FILE* file = fd >= 0 ? openWriteback(fd, &buffer_) : nullptr;
  if (!file) {
    if (fd >= 0) ::close(fd);
    ::close(dir);
    return false;
  }
  file_ = file;
  fd_ = fd;
  directory_ = dir;
  name_ = name;
  path_ = path;
  mode_ = Mode::kNew;
  return true;
}

// Links the complete unnamed file to the destination's name. Where a file
// took that name meanwhile, it is replaced as an existing destination is.
int FileReplacement::commitNew() {
  int fd = fd_;
  if (std::fflush(file_) != 0 || fsync(fd) != 0) return fail();
  if (linkat(AT_FDCWD, procPath(fd).c_str(), directory_, name_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    int dir = openat(directory_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      ::close(dir);
    }
    close();
    return 0;
  }
  if (errno != EEXIST) return fail();
  target_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (target_ < 0 || fstat(target_, &targetStat_) != 0 || !S_ISREG(targetStat_.st_mode) ||
      !locate(target_, targetStat_, path_.c_str(), &location_)) {
    return fail();
  }
  mode_ = Mode::kTemporary;
  return commit();
}

// Gives the complete unnamed temporary file a name beside the destination.
int FileReplacement::nameTemporary() {
  std::string directory = directoryOf(location_);
  std::string source = procPath(fd_);
  signalcleanup::Held held;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporaryName(directory);
    if (linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temporary_ = name;
      signalcleanup::setTemporary(name.c_str());
      return 0;
    }
    if (errno != EEXIST) return 1;
  }
  return 1;
}
