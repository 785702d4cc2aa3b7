// The portable POSIX calls under FileReplacement, for systems without
// Linux's: named temporary files only (created exclusively, renamed into
// place), record locks, and a stdio stream through fopencookie(3) or
// funopen(3) where the system has either.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "destination/file_replacement.h"
#include "destination/replacement_system.h"
#include "destination/signal_cleanup.h"

namespace replacement {
namespace {

// The stream's file, where the system lets a stream write through functions
// of its own: the first write that fails leaves its error number in `error`.
struct RecordingFile {
  int fd;
  int* error;
};

[[maybe_unused]] std::size_t writeRecording(void* cookie, const char* data, std::size_t size) {
  auto* file = static_cast<RecordingFile*>(cookie);
  std::size_t done = writeAsMuch(file->fd, data, size);
  if (done < size && *file->error == 0) *file->error = errno != 0 ? errno : EIO;
  return done;
}

[[maybe_unused]] int closeRecording(void* cookie) {
  auto* file = static_cast<RecordingFile*>(cookie);
  int status = ::close(file->fd);
  std::free(file);
  return status;
}

#if NORMWEAVE_STREAM_COOKIE == 1
ssize_t cookieWrite(void* cookie, const char* data, std::size_t size) {
  return static_cast<ssize_t>(writeRecording(cookie, data, size));
}
#elif NORMWEAVE_STREAM_COOKIE == 2
int cookieWrite(void* cookie, const char* data, int size) {
  std::size_t done = writeRecording(cookie, data, static_cast<std::size_t>(size));
  return done == 0 && size > 0 ? -1 : static_cast<int>(done);
}
#endif

// A stream over `fd` that keeps the error of a write that fails, where the
// system has fopencookie(3) or funopen(3); else a plain one, whose failed
// writes are reported without their reason.
std::FILE* recordingStream(int fd, int* error) {
#if NORMWEAVE_STREAM_COOKIE
  auto* cookie = static_cast<RecordingFile*>(std::malloc(sizeof(RecordingFile)));
  if (!cookie) return nullptr;
  *cookie = RecordingFile{fd, error};
#if NORMWEAVE_STREAM_COOKIE == 1
  cookie_io_functions_t functions{nullptr, cookieWrite, nullptr, closeRecording};
  std::FILE* file = fopencookie(cookie, "w", functions);
#else
  std::FILE* file = funopen(cookie, nullptr, cookieWrite, nullptr, closeRecording);
#endif
  if (!file) std::free(cookie);
  return file;
#else
  (void)error;
  return fdopen(fd, "wb");
#endif
}

}  // namespace

// For looking up names only where the system has a way to (O_SEARCH, or
// O_PATH), so that a folder that may be searched but not read is found too.
int openFolder(int at, const char* name) {
#ifdef O_SEARCH
  return openat(at, name, O_SEARCH | O_DIRECTORY | O_CLOEXEC);
#else
  int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#ifdef O_PATH
  if (fd < 0 && errno == EACCES) fd = openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
  return fd;
#endif
}

void randomBytes(unsigned char* bytes, std::size_t size) {
#if NORMWEAVE_HAVE_ARC4RANDOM_BUF
  arc4random_buf(bytes, size);
#else
  std::size_t done = 0;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = 0;
    while (done < size && ((n = read(fd, bytes + done, size - done)) > 0 || errno == EINTR)) {
      if (n > 0) done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  // The names are created exclusively, so a predictable one costs only
  // another attempt.
  static unsigned seed =
      static_cast<unsigned>(std::time(nullptr)) ^ static_cast<unsigned>(getpid());
  for (; done < size; ++done) bytes[done] = static_cast<unsigned char>(rand_r(&seed));
#endif
}

int openUnnamed(int /*directory*/, mode_t /*mode*/) {
  errno = EOPNOTSUPP;
  return -1;
}

int nameUnnamed(int /*fd*/, int /*directory*/, const char* /*name*/) { return EOPNOTSUPP; }

// No portable call reserves blocks without writing them, so the part beyond
// the old end is written first: what fits there, the rest fits too.
bool reserveSpace(int fd, off_t oldSize, const unsigned char* data, std::size_t size) {
  auto newSize = static_cast<off_t>(size);
  if (newSize <= oldSize ||
      writeAll(fd, data + oldSize, static_cast<std::size_t>(newSize - oldSize), oldSize)) {
    return true;
  }
  int error = errno;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > oldSize) (void)ftruncate(fd, oldSize);
  errno = error;
  return false;
}

// A record lock: it keeps out other processes (not other threads of this
// one, which the portable calls cannot).
void lockForOverwrite(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  while (fcntl(fd, F_SETLKW, &lock) != 0 && errno == EINTR) {
  }
}

std::FILE* openStream(int fd, std::size_t bytes, bool /*regular*/, char** buffer, int* error) {
  char* memory = static_cast<char*>(std::malloc(bytes));
  std::FILE* file = memory ? recordingStream(fd, error) : nullptr;
  if (!file) {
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
// there before commit(): the contents go to a named temporary file in the
// directory, which the directory allows or refuses as it would the file
// (created as open() would create the file, mode 0666 less the umask), and
// commit() renames the complete file to the name. A signal that may be
// caught removes it; SIGKILL leaves it, never a partial destination. False,
// having changed nothing, where that is not the case or not possible: the
// plain open then decides.
bool FileReplacement::openNew(const char* destination) {
  struct stat st;
  if (lstat(destination, &st) == 0 || errno != ENOENT) return false;
  int dir = -1;
  std::string name;
  if (!openParent(AT_FDCWD, destination, &dir, &name)) return false;
  directory_ = dir;
  signalcleanup::Held held;  // no moment with a name unregistered
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    std::string temporary = temporaryName();
    fd = openat(dir, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      temporary_ = temporary;
      signalcleanup::setTemporaryAt(dir, temporary.c_str());
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (fd >= 0) file_ = openStream(fd, streamBufferBytes(fd), true, &buffer_, &streamError_);
  if (!file_) {
    if (fd >= 0) ::close(fd);
    discard();
    return false;
  }
  fd_ = fd;
  name_ = name;
  newFile_ = true;
  mode_ = Mode::kNew;
  return true;
}

// Renames the complete temporary file to the destination's name. Where a
// file took that name meanwhile, it is replaced as an existing destination
// is (the moment between the look and the rename aside: rename(2) has no
// portable form that refuses to replace).
int FileReplacement::commitNew() {
  if (std::fflush(file_) != 0 || std::ferror(file_) || fsync(fd_) != 0) return fail();
  struct stat st;
  if (fstatat(directory_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    if (renameat(directory_, temporary_.c_str(), directory_, name_.c_str()) != 0) return fail();
    temporary_.clear();
    syncDirectory(directory_);
    close();
    return 0;
  }
  mode_ = Mode::kTemporary;
  return replace();
}
