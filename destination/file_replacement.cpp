// FileReplacement on a POSIX system; what differs between systems is in
// file_replacement_linux.cpp or file_replacement_posix.cpp.
#include "destination/file_replacement.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "destination/file_metadata.h"
#include "destination/replacement_system.h"
#include "destination/signal_cleanup.h"

namespace replacement {
namespace {

// A folder given as a path of any length: opened in one call where the
// system takes the path, else one folder after another.
int openFolderPath(int at, const std::string& path) {
  if (path.size() < PATH_MAX) return openFolder(at, path.c_str());
  int dir = openFolder(path[0] == '/' ? AT_FDCWD : at, path[0] == '/' ? "/" : ".");
  for (std::size_t start = 0; dir >= 0 && start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      int next = openFolder(dir, path.substr(start, end - start).c_str());
      int error = errno;
      ::close(dir);
      errno = error;
      dir = next;
    }
    start = end + 1;
  }
  return dir;
}

void closeFolder(int dir) {
  if (dir >= 0) ::close(dir);
}

// What the symbolic link `name` in `dir` holds; false where it cannot be read.
bool readLink(int dir, const std::string& name, std::string* text) {
  std::vector<char> buffer(PATH_MAX + 1);
  ssize_t n = readlinkat(dir, name.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return false;
  text->assign(buffer.data(), static_cast<std::size_t>(n));
  return true;
}

}  // namespace

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool names(int directory, const std::string& name, const struct stat& file) {
  struct stat st;
  return fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(st, file);
}

std::string temporaryName() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[8] = {};
  randomBytes(random, sizeof random);
  std::string name = ".normweave-";
  for (unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
  return name;
}

// Makes the rename durable; failure here does not undo a completed write.
void syncDirectory(int directory) {
  int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  ::close(fd);
}

// Writes as much of `data` as `fd` takes, from its current offset, going on
// after signals; returns how much that was (less than `size` on failure,
// with errno set).
std::size_t writeAsMuch(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

bool writeAll(int fd, const unsigned char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

std::size_t streamBufferBytes(int fd) {
  constexpr std::size_t kBytes = std::size_t{256} << 10;
  struct stat st;
  std::size_t block = fstat(fd, &st) == 0 && st.st_blksize > 0
                          ? static_cast<std::size_t>(st.st_blksize)
                          : std::size_t{4096};
  return (kBytes + block - 1) / block * block;
}

bool openParent(int at, const std::string& path, int* directory, std::string* name) {
  std::size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") {
    errno = EISDIR;
    return false;
  }
  int dir = slash == std::string::npos ? openFolder(at, ".")
            : slash == 0               ? openFolder(AT_FDCWD, "/")
                                       : openFolderPath(at, path.substr(0, slash));
  if (dir < 0) return false;
  *directory = dir;
  *name = last;
  return true;
}

Found locate(const struct stat& file, const char* path, int* directory, std::string* name) {
  if (file.st_nlink == 0) return Found::kNoName;
  int at = AT_FDCWD;
  std::string rest = path;
  // As many links as the kernel follows in one path.
  for (int hop = 0; hop < 40; ++hop) {
    int dir = -1;
    std::string last;
    bool opened = openParent(at, rest, &dir, &last);
    closeFolder(at == AT_FDCWD ? -1 : at);
    if (!opened) return Found::kNoName;
    at = dir;
    struct stat st;
    if (fstatat(dir, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
    if (S_ISLNK(st.st_mode)) {
      if (!readLink(dir, last, &rest)) break;
      continue;
    }
    if (!sameFile(st, file)) break;
    *directory = dir;
    *name = last;
    return Found::kThere;
  }
  closeFolder(at == AT_FDCWD ? -1 : at);
  return Found::kReplaced;
}

}  // namespace replacement

using namespace replacement;

namespace {

// How many times the destination is opened or replaced again when another
// writer keeps replacing it in between.
constexpr int kAttempts = 16;

// Errors by which a directory refuses to take a file that may itself be
// written: no write permission, a sticky directory, a read-only mount of the
// directory, a file mounted on its own.
bool directoryRefuses(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == EBUSY;
}

bool sameFolder(int a, int b) {
  struct stat first;
  struct stat second;
  return fstat(a, &first) == 0 && fstat(b, &second) == 0 && sameFile(first, second);
}

}  // namespace

FileReplacement::~FileReplacement() { discard(); }

void FileReplacement::abandon() {
  if (mode_ == Mode::kClosed) return;
  if (fault_ == Fault::kNone && streamError_ != 0) {
    fail(streamError_);
    return;
  }
  discard();
}

FileReplacement::Kind FileReplacement::kindOf(const char* destination) {
  struct stat st;
  if (stat(destination, &st) == 0) return S_ISREG(st.st_mode) ? Kind::kRegular : Kind::kOther;
  return errno == ENOENT ? Kind::kAbsent : Kind::kOther;
}

int FileReplacement::open(const char* destination, Reveal reveal) {
  if (mode_ != Mode::kClosed) {
    fault_ = Fault::kOther;  // already open: the open one is kept
    error_ = EBUSY;
    errno = error_;
    return 1;
  }
  fault_ = Fault::kNone;
  error_ = 0;
  streamError_ = 0;
  path_ = destination;
  if (kind_ == Temporary::kUnnamed && openNew(destination)) return 0;
  if (openTarget(destination) != 0) return 1;

  if (!S_ISREG(targetStat_.st_mode)) {
    if (reveal == Reveal::kOnCommit) {
      mode_ = Mode::kHeldForDirect;
      return openMemory();
    }
    std::size_t bytes = targetStat_.st_blksize > 0
                            ? static_cast<std::size_t>(targetStat_.st_blksize)
                            : std::size_t{BUFSIZ};
    file_ = openStream(target_, bytes, false, &buffer_, &streamError_);
    if (!file_) return fail(ENOMEM);
    target_ = -1;
    mode_ = Mode::kDirect;
    return 0;
  }

  mode_ = Mode::kInPlace;
  // A file with other names keeps them only when written over.
  if (directory_ < 0 || targetStat_.st_nlink > 1) return openMemory();
  int error = openTemporary();
  if (error != 0) return directoryRefuses(error) ? openMemory() : fail(error);
  mode_ = Mode::kTemporary;
  return 0;
}

// Opens the destination as fopen(destination, "wb") opens it, but without
// truncating, and finds where a regular file is (directory_, name_; the
// folder stays closed where the file has no name). Opened again where
// another writer replaced the file in between. 0, or 1 on failure.
int FileReplacement::openTarget(const char* destination) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (target_ >= 0) ::close(target_);
    target_ = -1;
    struct stat before;
    if (stat(destination, &before) != 0) {
      // A file that this open creates is registered for removal before a
      // signal can end the process. Non-blocking, so that signals are not
      // held while a pipe that took the name meanwhile waits for a reader.
      signalcleanup::Held held;
      target_ = ::open(destination, O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
      if (target_ < 0 && errno != ENXIO) return fail();
      if (target_ >= 0) {
        if (fstat(target_, &targetStat_) != 0) return fail();
        if (!S_ISREG(targetStat_.st_mode)) {
          (void)fcntl(target_, F_SETFL, fcntl(target_, F_GETFL) & ~O_NONBLOCK);
          return 0;
        }
        Found found = locate(targetStat_, destination, &directory_, &name_);
        if (found == Found::kReplaced) continue;
        created_ = targetStat_.st_size == 0 && found == Found::kThere;
        if (created_) signalcleanup::setCreatedAt(directory_, name_.c_str(), &targetStat_);
        return 0;
      }
    }
    target_ = ::open(destination, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (target_ < 0 || fstat(target_, &targetStat_) != 0) return fail();
    if (!S_ISREG(targetStat_.st_mode)) return 0;
    if (locate(targetStat_, destination, &directory_, &name_) != Found::kReplaced) return 0;
  }
  return 0;  // replaced on every look: written in place, as it is open
}

// The contents are held in memory until commit() writes them.
int FileReplacement::openMemory() {
  file_ = open_memstream(&held_, &heldSize_);
  return file_ ? 0 : fail(ENOMEM);
}

// Ends the memory stream; held_ then holds all the contents.
int FileReplacement::writeHeld() {
  std::FILE* memory = file_;
  file_ = nullptr;
  if (std::fclose(memory) != 0) return fail(ENOMEM);
  if (mode_ == Mode::kInPlace)
    return writeInPlace(reinterpret_cast<unsigned char*>(held_), heldSize_);
  // A pipe or a device: written in order, as a plain write would.
  if (writeAsMuch(target_, held_, heldSize_) != heldSize_) return fail();
  close();
  return 0;
}

// Returns 0, or the error number by which the temporary file was refused.
int FileReplacement::openTemporary() {
  // Readable too, should its contents have to go over the destination.
  int fd = -1;
  if (kind_ == Temporary::kUnnamed) {
    fd = openUnnamed(directory_, 0600);
  }
  if (fd < 0) {
    signalcleanup::Held held;  // no moment with a name unregistered
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
      std::string name = temporaryName();
      fd = openat(directory_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      error = fd < 0 ? errno : 0;
      if (fd >= 0) {
        temporary_ = name;
        signalcleanup::setTemporaryAt(directory_, name.c_str());
      }
    }
    if (fd < 0) return error;
  }
  file_ = openStream(fd, streamBufferBytes(fd), true, &buffer_, &streamError_);
  if (file_) {
    fd_ = fd;
    return 0;
  }
  ::close(fd);
  return ENOMEM;
}

// Gives the complete temporary file a name beside the destination, where it
// has none yet.
int FileReplacement::nameTemporary() {
  if (!temporary_.empty()) return 0;
  signalcleanup::Held held;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporaryName();
    int error = nameUnnamed(fd_, directory_, name.c_str());
    if (error == 0) {
      temporary_ = name;
      signalcleanup::setTemporaryAt(directory_, name.c_str());
      return 0;
    }
    errno = error;
    if (error != EEXIST) return 1;
  }
  return 1;
}

int FileReplacement::commit() {
  if (mode_ == Mode::kNew) return commitNew();
  if ((mode_ == Mode::kHeldForDirect || mode_ == Mode::kInPlace) && file_) return writeHeld();
  if (mode_ == Mode::kDirect) {
    std::FILE* file = file_;
    file_ = nullptr;
    bool ok = std::fflush(file) == 0 && !std::ferror(file);
    int error = errno;
    ok = std::fclose(file) == 0 && ok;
    if (!ok) return fail(streamError_ ? streamError_ : error);
    close();
    return 0;
  }
  if (mode_ != Mode::kTemporary) return fail(EINVAL);
  if (std::fflush(file_) != 0 || std::ferror(file_)) return fail();
  return replace();
}

// Puts the complete temporary file in place of the destination's file:
// renamed over the one that was opened for writing, and not over one that
// took its place since, unless a plain write would open that one now (as
// where another writer replaced the destination meanwhile: the last to
// commit wins).
int FileReplacement::replace() {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (target_ >= 0 && names(directory_, name_, targetStat_)) return replaceTarget();
    switch (retarget()) {
      case Next::kAgain:
        break;
      case Next::kElsewhere:
        return replaceFromTemporary();
      case Next::kFree:
        return takeFreeName();
      case Next::kFailed:
        return fail();
    }
  }
  fault_ = Fault::kChanged;
  error_ = errorNumberOf(fault_);
  return fail();
}

// The temporary file gets the destination's owner, group, attributes and
// permission bits and is renamed over it; where it cannot take the owner
// and group, or the destination has other names, or the folder refuses the
// rename, its contents go over the destination instead.
int FileReplacement::replaceTarget() {
  struct stat current;
  if (fstat(target_, &current) != 0) return fail();
  if (current.st_nlink > 1) return replaceFromTemporary();
  switch (copyMetadata(target_, current, fd_)) {
    case Metadata::kCopied:
      break;
    case Metadata::kOwnerNotKept:
      return replaceFromTemporary();
    case Metadata::kFailed:
      return fail();
  }
  if (fsync(fd_) != 0 || nameTemporary() != 0) return fail();
  if (renameat(directory_, temporary_.c_str(), directory_, name_.c_str()) != 0) {
    return directoryRefuses(errno) ? replaceFromTemporary() : fail();
  }
  temporary_.clear();
  created_ = false;
  syncDirectory(directory_);
  close();
  return 0;
}

// Opens the destination again, as a plain write would open it now, once its
// name names another file than the one opened.
FileReplacement::Next FileReplacement::retarget() {
  if (target_ >= 0) ::close(target_);
  created_ = false;  // the file open() created, if any, is not there any more
  target_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  if (target_ < 0) return errno == ENOENT && freeName() ? Next::kFree : Next::kFailed;
  if (fstat(target_, &targetStat_) != 0) return Next::kFailed;
  if (!S_ISREG(targetStat_.st_mode)) {
    fault_ = Fault::kChanged;
    error_ = errorNumberOf(fault_);
    return Next::kFailed;
  }
  int dir = -1;
  std::string name;
  if (locate(targetStat_, path_.c_str(), &dir, &name) != Found::kThere) return Next::kAgain;
  bool here = sameFolder(dir, directory_);
  ::close(dir);
  if (!here) return Next::kElsewhere;
  name_ = name;
  return Next::kAgain;
}

// Whether the destination's name is free now, in the temporary file's
// folder, for a temporary file made as a new destination is made (one made
// to stand in for an existing file has none of a new one's metadata).
bool FileReplacement::freeName() {
  int dir = -1;
  std::string name;
  if (!newFile_ || !openParent(AT_FDCWD, path_, &dir, &name)) {
    errno = ENOENT;
    return false;
  }
  struct stat st;
  bool free = fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
              sameFolder(dir, directory_);
  ::close(dir);
  if (free) name_ = name;
  errno = ENOENT;
  return free;
}

// The destination's name is free: the temporary file takes it.
int FileReplacement::takeFreeName() {
  if (nameTemporary() != 0) return fail();
  if (renameat(directory_, temporary_.c_str(), directory_, name_.c_str()) != 0) return fail();
  temporary_.clear();
  syncDirectory(directory_);
  close();
  return 0;
}

// The temporary file is complete but may not replace the destination: its
// contents go over the destination in place, read whole first, so that the
// overwrite is as short as it can be.
int FileReplacement::replaceFromTemporary() {
  int fd = fd_;
  struct stat st;
  if (fstat(fd, &st) != 0) return fail();
  auto size = static_cast<std::size_t>(st.st_size);
  held_ = static_cast<char*>(std::malloc(size > 0 ? size : 1));
  if (!held_) return fail(ENOMEM);
  for (heldSize_ = 0; heldSize_ < size;) {
    ssize_t n = pread(fd, held_ + heldSize_, size - heldSize_, static_cast<off_t>(heldSize_));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return fail();
    heldSize_ += static_cast<std::size_t>(n);
  }
  if (!temporary_.empty()) unlinkat(directory_, temporary_.c_str(), 0);
  temporary_.clear();
  signalcleanup::setTemporary(nullptr);
  std::fclose(file_);
  file_ = nullptr;
  fd_ = -1;
  mode_ = Mode::kInPlace;
  return writeInPlace(reinterpret_cast<unsigned char*>(held_), heldSize_);
}

int FileReplacement::writeInPlace(const unsigned char* data, std::size_t size) {
  if (mode_ != Mode::kInPlace) return fail(EINVAL);
  lockForOverwrite(target_);  // one overwrite at a time, whole
  signalcleanup::Held held;   // once begun, the overwrite runs to its end
  struct stat st;
  if (fstat(target_, &st) != 0 || !reserveSpace(target_, st.st_size, data, size)) return fail();
  if (!writeAll(target_, data, size, 0) || ftruncate(target_, static_cast<off_t>(size)) != 0 ||
      fsync(target_) != 0) {
    return fail();
  }
  created_ = false;
  close();
  return 0;
}

// Records why the replacement failed (a write to the stream that failed
// first, else `error`, never none), leaves the destination as it was, and
// passes the reason on in errno.
int FileReplacement::fail(int error) {
  if (fault_ == Fault::kNone) {
    error_ = streamError_ != 0 ? streamError_ : error != 0 ? error : EIO;
    fault_ = faultOf(error_);
  }
  discard();
  errno = error_;
  return 1;
}

// Leaves the destination as it was: removes the temporary file, and the
// destination itself if open() created it and it is still empty.
void FileReplacement::discard() {
  if (mode_ == Mode::kClosed && directory_ < 0 && target_ < 0) return;
  if (!temporary_.empty()) unlinkat(directory_, temporary_.c_str(), 0);
  temporary_.clear();
  struct stat st;
  if (created_ && fstat(target_, &st) == 0 && st.st_size == 0 &&
      names(directory_, name_, targetStat_)) {
    unlinkat(directory_, name_.c_str(), 0);
  }
  created_ = false;
  close();
}

void FileReplacement::close() {
  signalcleanup::clear();
  if (file_) std::fclose(file_);
  file_ = nullptr;
  fd_ = -1;  // closed with its stream
  if (target_ >= 0) ::close(target_);
  target_ = -1;
  if (directory_ >= 0) ::close(directory_);
  directory_ = -1;
  std::free(held_);
  held_ = nullptr;
  std::free(buffer_);  // its stream is closed
  buffer_ = nullptr;
  heldSize_ = 0;
  newFile_ = false;
  mode_ = Mode::kClosed;
}
