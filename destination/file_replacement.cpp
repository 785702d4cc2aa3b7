// FileReplacement on a POSIX system; what differs between systems is in
// file_replacement_linux.cpp or file_replacement_posix.cpp.
#include "destination/file_replacement.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "destination/file_metadata.h"
#include "destination/replacement_system.h"
#include "destination/signal_cleanup.h"

namespace replacement {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `path` names `file` now.
bool names(const std::string& path, const struct stat& file) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && sameFile(st, file);
}

std::string directoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A new name for a temporary file in `directory`.
std::string temporaryName(const std::string& directory) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[8] = {};
  randomBytes(random, sizeof random);
  std::string name = directory + "/.normweave-";
  for (unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
  return name;
}

// Makes the rename durable; failure here does not undo a completed write.
void syncDirectory(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

bool writeAll(int fd, const unsigned char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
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

}  // namespace replacement

using namespace replacement;

namespace {

// Errors by which a directory refuses to take a file that may itself be
// written: no write permission, a sticky directory, a read-only mount of the
// directory, a file mounted on its own.
bool directoryRefuses(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == EBUSY;
}

}  // namespace

FileReplacement::~FileReplacement() {
  if (mode_ != Mode::kClosed) fail();
}

FileReplacement::Kind FileReplacement::kindOf(const char* destination) {
  struct stat st;
  if (stat(destination, &st) == 0) return S_ISREG(st.st_mode) ? Kind::kRegular : Kind::kOther;
  return errno == ENOENT ? Kind::kAbsent : Kind::kOther;
}

int FileReplacement::open(const char* destination, Reveal reveal) {
  if (mode_ != Mode::kClosed) return 1;
  if (kind_ == Temporary::kUnnamed && openNew(destination)) return 0;
  struct stat before;
  bool existed = stat(destination, &before) == 0;
  bool located = false;
  if (!existed) {
    // A file that this open creates is registered for removal before a
    // signal can end the process. Non-blocking, so that signals are not
    // held while a pipe that took the name meanwhile waits for a reader.
    signalcleanup::Held held;
    target_ = ::open(destination, O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (target_ < 0 && errno != ENXIO) return 1;
    if (target_ >= 0) {
      if (fstat(target_, &targetStat_) != 0) return fail();
      if (S_ISREG(targetStat_.st_mode)) {
        located = locate(target_, targetStat_, destination, &location_);
        created_ = targetStat_.st_size == 0 && located;
        if (created_) signalcleanup::setCreated(location_.c_str(), &targetStat_);
      } else {
        (void)fcntl(target_, F_SETFL, fcntl(target_, F_GETFL) & ~O_NONBLOCK);
      }
    }
  }
  if (target_ < 0) {
    // As fopen(destination, "wb") opens it, but without truncating.
    target_ = ::open(destination, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (target_ < 0) return 1;
    if (fstat(target_, &targetStat_) != 0) return fail();
    if (S_ISREG(targetStat_.st_mode))
      located = locate(target_, targetStat_, destination, &location_);
  }

  if (!S_ISREG(targetStat_.st_mode)) {
    if (reveal == Reveal::kOnCommit) {
      mode_ = Mode::kHeldForDirect;
      return openMemory();
    }
    file_ = fdopen(target_, "wb");
    if (!file_) return fail();
    target_ = -1;
    mode_ = Mode::kDirect;
    return 0;
  }

  mode_ = Mode::kInPlace;
  if (!located) return openMemory();
  int error = openTemporary();
  if (error != 0) return directoryRefuses(error) ? openMemory() : fail();
  mode_ = Mode::kTemporary;
  return 0;
}

// The contents are held in memory until commit() writes them.
int FileReplacement::openMemory() {
  file_ = open_memstream(&held_, &heldSize_);
  return file_ ? 0 : fail();
}

// Ends the memory stream; held_ then holds all the contents.
int FileReplacement::writeHeld() {
  std::FILE* memory = file_;
  file_ = nullptr;
  if (std::fclose(memory) != 0) return fail();
  if (mode_ == Mode::kInPlace)
    return writeInPlace(reinterpret_cast<unsigned char*>(held_), heldSize_);
  // A pipe or a device: written in order, as a plain write would.
  if (writeAsMuch(target_, held_, heldSize_) != heldSize_) return fail();
  close();
  return 0;
}

// Returns 0, or the error number by which the temporary file was refused.
int FileReplacement::openTemporary() {
  std::string directory = directoryOf(location_);
  // Readable too, should its contents have to go over the destination.
  int fd = -1;
  if (kind_ == Temporary::kUnnamed) {
    fd = openUnnamed(directory, 0600);
  }
  if (fd < 0) {
    signalcleanup::Held held;  // no moment with a name unregistered
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
      std::string name = temporaryName(directory);
      fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      error = fd < 0 ? errno : 0;
      if (fd >= 0) {
        temporary_ = name;
        signalcleanup::setTemporary(name.c_str());
      }
    }
    if (fd < 0) return error;
  }
  file_ = openStream(fd, &buffer_);
  if (file_) {
    fd_ = fd;
    return 0;
  }
  ::close(fd);
  return ENOMEM;
}

int FileReplacement::commit() {
  if (mode_ == Mode::kNew) return commitNew();
  if ((mode_ == Mode::kHeldForDirect || mode_ == Mode::kInPlace) && file_) return writeHeld();
  if (mode_ == Mode::kDirect) {
    std::FILE* file = file_;
    file_ = nullptr;
    mode_ = Mode::kClosed;
    bool ok = std::fflush(file) == 0;
    return (std::fclose(file) == 0 && ok) ? 0 : 1;
  }
  if (mode_ != Mode::kTemporary) return fail();
  int fd = fd_;
  struct stat current;
  if (std::fflush(file_) != 0 || fstat(target_, &current) != 0 ||
      copyMetadata(target_, current, fd) != 0 || fsync(fd) != 0) {
    return fail();
  }
  if (temporary_.empty() && nameTemporary() != 0) return fail();
  // Replace only the file that was opened for writing, not one that took
  // its place since.
  if (!names(location_, targetStat_)) return fail();
  if (std::rename(temporary_.c_str(), location_.c_str()) != 0) {
    return directoryRefuses(errno) ? replaceFromTemporary() : fail();
  }
  temporary_.clear();
  created_ = false;
  syncDirectory(directoryOf(location_));
  close();
  return 0;
}

// The directory took the temporary file but will not let it replace the
// destination: its complete contents go over the destination in place.
int FileReplacement::replaceFromTemporary() {
  int fd = fd_;
  struct stat st;
  if (fstat(fd, &st) != 0) return fail();
  auto size = static_cast<std::size_t>(st.st_size);
  held_ = static_cast<char*>(std::malloc(size > 0 ? size : 1));
  if (!held_) return fail();
  for (heldSize_ = 0; heldSize_ < size;) {
    ssize_t n = pread(fd, held_ + heldSize_, size - heldSize_, static_cast<off_t>(heldSize_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail();
    heldSize_ += static_cast<std::size_t>(n);
  }
  unlink(temporary_.c_str());
  temporary_.clear();
  signalcleanup::setTemporary(nullptr);
  std::fclose(file_);
  file_ = nullptr;
  fd_ = -1;
  mode_ = Mode::kInPlace;
  return writeInPlace(reinterpret_cast<unsigned char*>(held_), heldSize_);
}

int FileReplacement::writeInPlace(const unsigned char* data, std::size_t size) {
  if (mode_ != Mode::kInPlace) return fail();
  signalcleanup::Held held;  // once begun, the overwrite runs to its end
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

// Leaves the destination as it was: removes the temporary file, and the
// destination itself if open() created it and it is still empty.
int FileReplacement::fail() {
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
  struct stat st;
  if (created_ && fstat(target_, &st) == 0 && st.st_size == 0 && names(location_, targetStat_)) {
    unlink(location_.c_str());
  }
  created_ = false;
  close();
  return 1;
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
  mode_ = Mode::kClosed;
}
