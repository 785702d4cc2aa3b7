// The portable POSIX calls under FileReplacement, for systems without
// Linux's: named temporary files only (created exclusively, renamed into
// place), the open file's path from realpath(3), and a plain stdio stream.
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

// The path as resolved now, through every link; it must still name the file
// that was opened, so that a link changed in between is not followed blindly.
bool locate(int fd, const struct stat& file, const char* path, std::string* location) {
  (void)fd;
  char* real = realpath(path, nullptr);
  if (!real) return false;
  location->assign(real);
  std::free(real);
  return (*location)[0] == '/' && file.st_nlink > 0 && names(*location, file);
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

int openUnnamed(const std::string& /*directory*/, mode_t /*mode*/) {
  errno = EOPNOTSUPP;
  return -1;
}

// No portable call reserves blocks without writing them, so the part beyond
// the old end is written first: what fits there, the rest fits too.
bool reserveSpace(int fd, off_t oldSize, const unsigned char* data, std::size_t size) {
  auto newSize = static_cast<off_t>(size);
  if (newSize <= oldSize ||
      writeAll(fd, data + oldSize, static_cast<std::size_t>(newSize - oldSize), oldSize)) {
    return true;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > oldSize) (void)ftruncate(fd, oldSize);
  return false;
}

std::FILE* openStream(int fd, char** buffer) {
  std::size_t size = streamBufferBytes(fd);
  char* bytes = static_cast<char*>(std::malloc(size));
  std::FILE* file = bytes ? fdopen(fd, "wb") : nullptr;
  if (!file) {
    std::free(bytes);
    return nullptr;
  }
  (void)setvbuf(file, bytes, _IOFBF, size);
  *buffer = bytes;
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
  std::string path(destination);
  std::size_t slash = path.rfind('/');
  std::string directory = directoryOf(path);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  signalcleanup::Held held;  // no moment with a name unregistered
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    std::string temporary = temporaryName(directory);
    fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      temporary_ = temporary;
      signalcleanup::setTemporary(temporary.c_str());
    } else if (errno != EEXIST) {
      return false;
    }
  }
  if (fd < 0) return false;
  file_ = openStream(fd, &buffer_);
  if (!file_) {
    ::close(fd);
    fail();
    return false;
  }
  fd_ = fd;
  name_ = name;
  path_ = path;
  mode_ = Mode::kNew;
  return true;
}

// Renames the complete temporary file to the destination's name. Where a
// file took that name meanwhile, it is replaced as an existing destination
// is (the moment between the look and the rename aside: rename(2) has no
// portable form that refuses to replace).
int FileReplacement::commitNew() {
  if (std::fflush(file_) != 0 || fsync(fd_) != 0) return fail();
  struct stat st;
  if (lstat(path_.c_str(), &st) != 0 && errno == ENOENT) {
    if (std::rename(temporary_.c_str(), path_.c_str()) != 0) return fail();
    temporary_.clear();
    syncDirectory(directoryOf(path_));
    close();
    return 0;
  }
  target_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (target_ < 0 || fstat(target_, &targetStat_) != 0 || !S_ISREG(targetStat_.st_mode) ||
      !locate(target_, targetStat_, path_.c_str(), &location_)) {
    return fail();
  }
  mode_ = Mode::kTemporary;
  return commit();
}

// Temporary files always have a name here.
int FileReplacement::nameTemporary() { return temporary_.empty() ? 1 : 0; }
