// The Linux calls under FileReplacement: unnamed temporary files (O_TMPFILE)
// linked into place through /proc/self/fd, folders opened with O_PATH,
// getrandom, fallocate, open file description locks, and a stream that
// hands each few megabytes to the kernel's writeback as it goes
// (fopencookie, sync_file_range).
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

// A stream's file: each further few megabytes of a regular file are handed
// to the kernel's writeback as soon as they are written, so that the sync
// before the file is put in place waits only for the tail rather than for
// the whole file. Durability is the sync's, as before. The first write that
// fails leaves its error number in `error`.
constexpr off_t kWritebackStep = off_t{8} << 20;

struct WritebackFile {
  int fd;
  bool regular;
  off_t written;
  off_t handedOver;
  int* error;
};

ssize_t writeWithWriteback(void* cookie, const char* data, std::size_t size) {
  auto* file = static_cast<WritebackFile*>(cookie);
  std::size_t done = writeAsMuch(file->fd, data, size);
  if (done < size && *file->error == 0) *file->error = errno != 0 ? errno : EIO;
  file->written += static_cast<off_t>(done);
  if (file->regular && file->written - file->handedOver >= kWritebackStep) {
    int error = errno;
    (void)sync_file_range(file->fd, file->handedOver, file->written - file->handedOver,
                          SYNC_FILE_RANGE_WRITE);
    file->handedOver = file->written;
    errno = error;
  }
  return static_cast<ssize_t>(done);  // short on failure, with errno set
}

int closeWriteback(void* cookie) {
  auto* file = static_cast<WritebackFile*>(cookie);
  int status = ::close(file->fd);
  std::free(file);
  return status;
}

}  // namespace

int openFolder(int at, const char* name) {
  return openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

void randomBytes(unsigned char* bytes, std::size_t size) {
  if (getrandom(bytes, size, 0) == static_cast<ssize_t>(size)) return;
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(std::rand());
}

int openUnnamed(int directory, mode_t mode) {
  return openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
}

int nameUnnamed(int fd, int directory, const char* name) {
  return linkat(AT_FDCWD, procPath(fd).c_str(), directory, name, AT_SYMLINK_FOLLOW) == 0 ? 0
                                                                                         : errno;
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
  int error = errno;
  struct stat st;
  if (!reserved && fstat(fd, &st) == 0 && st.st_size > oldSize) (void)ftruncate(fd, oldSize);
  errno = error;
  return reserved;
}

// A lock of the open file description, so that it also keeps out the
// other threads of this process (a batch may write one destination twice).
void lockForOverwrite(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  while (fcntl(fd, F_OFD_SETLKW, &lock) != 0 && errno == EINTR) {
  }
}

std::FILE* openStream(int fd, std::size_t bytes, bool regular, char** buffer, int* error) {
  auto* cookie = static_cast<WritebackFile*>(std::malloc(sizeof(WritebackFile)));
  char* memory = static_cast<char*>(std::malloc(bytes));
  std::FILE* file = nullptr;
  if (cookie && memory) {
    *cookie = WritebackFile{fd, regular, 0, 0, error};
    cookie_io_functions_t functions{nullptr, writeWithWriteback, nullptr, closeWriteback};
    file = fopencookie(cookie, "w", functions);
  }
  if (!file) {
    std::free(cookie);
    std::free(memory);
    return nullptr;
  }
  (void)setvbuf(file, memory, _IOFBF, bytes);
  *buffer = memory;
  return file;
}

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
  int dir = -1;
  std::string name;
  if (!openParent(AT_FDCWD, destination, &dir, &name)) return false;
  int fd = openUnnamed(dir, 0666);
  std::FILE* file =
      fd >= 0 ? openStream(fd, streamBufferBytes(fd), true, &buffer_, &streamError_) : nullptr;
  if (!file) {
    if (fd >= 0) ::close(fd);
    ::close(dir);
    return false;
  }
  file_ = file;
  fd_ = fd;
  directory_ = dir;
  name_ = name;
  newFile_ = true;
  mode_ = Mode::kNew;
  return true;
}

// Links the complete unnamed file to the destination's name. Where a file
// took that name meanwhile, it is replaced as an existing destination is.
int FileReplacement::commitNew() {
  if (std::fflush(file_) != 0 || std::ferror(file_) || fsync(fd_) != 0) return fail();
  int error = nameUnnamed(fd_, directory_, name_.c_str());
  if (error == 0) {
    syncDirectory(directory_);
    close();
    return 0;
  }
  if (error != EEXIST) return fail(error);
  mode_ = Mode::kTemporary;
  return replace();
}
