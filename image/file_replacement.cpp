#include "file_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// Follows symbolic links one hop at a time so that a dangling link still
// names the file that a plain open would create.
std::string resolveLinks(std::string path) {
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return path;
    std::string link(buf, static_cast<size_t>(n));
    if (link[0] != '/') {
      size_t slash = path.rfind('/');
      if (slash != std::string::npos) link.insert(0, path, 0, slash + 1);
    }
    path = link;
  }
  return path;  // a link loop: opening it fails later
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

mode_t currentUmask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Makes the rename durable; failure here does not undo a completed write.
void syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

FileReplacement::~FileReplacement() { abandon(); }

std::FILE* FileReplacement::open(const char* destination) {
  if (file_) return nullptr;
  target_ = resolveLinks(destination);

  struct stat st;
  bool exists = stat(target_.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return nullptr;
  if (exists && !S_ISREG(st.st_mode)) {
    file_ = std::fopen(target_.c_str(), "wb");
    return file_;
  }

  std::string pattern = directoryOf(target_) + "/.normweave-XXXXXX";
  int fd = mkstemp(pattern.data());
  if (fd < 0) return nullptr;
  temp_ = pattern;
  if (exists) {
    // Keep the replaced file's owner where we may, and its permission bits.
    if (st.st_uid != geteuid() || st.st_gid != getegid()) {
      (void)fchown(fd, st.st_uid, st.st_gid);
    }
  }
  mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~currentUmask());
  if (fchmod(fd, mode) != 0) {
    close(fd);
    abandon();
    return nullptr;
  }
  file_ = fdopen(fd, "wb");
  if (!file_) {
    close(fd);
    abandon();
  }
  return file_;
}

int FileReplacement::commit() {
  if (!file_) return 1;
  std::FILE* file = file_;
  file_ = nullptr;
  bool ok = std::fflush(file) == 0;
  if (ok && !temp_.empty()) ok = fsync(fileno(file)) == 0;
  ok = (std::fclose(file) == 0) && ok;
  if (!ok) {
    abandon();
    return 1;
  }
  if (temp_.empty()) return 0;
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
    abandon();
    return 1;
  }
  temp_.clear();
  syncDirectory(directoryOf(target_));
  return 0;
}

void FileReplacement::abandon() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!temp_.empty()) {
    unlink(temp_.c_str());
    temp_.clear();
  }
}
