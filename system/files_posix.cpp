#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "system/files.h"

namespace systemcalls {
namespace {

// As many links as Linux follows in one name.
constexpr int kMostLinks = 40;

Kind kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return Kind::kFolder;
  if (S_ISREG(mode)) return Kind::kRegular;
  if (S_ISLNK(mode)) return Kind::kLink;
  return Kind::kOther;
}

// The modification time (macOS names it apart).
#if defined(__APPLE__)
const timespec& modifiedOf(const struct stat& st) { return st.st_mtimespec; }
#else
const timespec& modifiedOf(const struct stat& st) { return st.st_mtim; }
#endif

// The kind of a folder's entry, from the entry where it says, else by lstat.
Kind entryKind(DIR* dir, const dirent* entry) {
#ifdef DT_UNKNOWN
  switch (entry->d_type) {
    case DT_DIR:
      return Kind::kFolder;
    case DT_REG:
      return Kind::kRegular;
    case DT_LNK:
      return Kind::kLink;
    case DT_UNKNOWN:
      break;
    default:
      return Kind::kOther;
  }
#endif
  struct stat st;
  if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::kOther;
  return kindOf(st.st_mode);
}

// What a symbolic link holds; false with errno set where `path` is none.
bool readLink(const std::string& path, std::string& target) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t length = readlink(path.c_str(), &buffer[0], buffer.size());
    if (length < 0) return false;
    if (static_cast<std::size_t>(length) < buffer.size()) {
      target.assign(buffer, 0, static_cast<std::size_t>(length));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// `path` as its folder and its last name, trailing slashes left out.
void split(std::string path, std::string& folder, std::string& name) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder = ".";
    name = path;
  } else {
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
}

// The real name of an existing folder; false with errno set.
bool realFolder(const std::string& folder, std::string& real) {
  char* resolved = realpath(folder.c_str(), nullptr);
  if (!resolved) return false;
  real = resolved;
  std::free(resolved);
  return true;
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

int listFolder(const std::string& folder, std::vector<FolderEntry>& entries) {
  entries.clear();
  DIR* dir = opendir(folder.c_str());
  if (!dir) return errno;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (!entry) break;
    const std::string name = entry->d_name;
    if (name != "." && name != "..") entries.push_back({name, entryKind(dir, entry)});
  }
  const int reason = errno;
  closedir(dir);
  if (reason != 0) {
    entries.clear();
    return reason;
  }
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return 0;
}

int fileFacts(const std::string& path, Links links, FileFacts& facts) {
  struct stat st;
  if ((links == Links::kFollow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) {
    return errno;
  }
  facts.kind = kindOf(st.st_mode);
  facts.size = static_cast<std::uint64_t>(st.st_size);
  facts.modifiedSeconds = modifiedOf(st).tv_sec;
  facts.modifiedNanoseconds = static_cast<std::int32_t>(modifiedOf(st).tv_nsec);
  facts.device = static_cast<std::uint64_t>(st.st_dev);
  facts.inode = static_cast<std::uint64_t>(st.st_ino);
  return 0;
}

// The folder by realpath; the last name, where it is a link, by its target
// in turn, so that a link leading nowhere still gives where it leads.
int finalName(const std::string& path, std::string& name) {
  if (path.empty()) return ENOENT;
  std::string current = path;
  for (int links = 0; links <= kMostLinks; ++links) {
    std::string folder;
    std::string last;
    split(current, folder, last);
    if (last.empty() || last == "." || last == "..") {
      return realFolder(current, name) ? 0 : errno;
    }
    std::string real;
    if (!realFolder(folder, real)) return errno;
    const std::string candidate = joined(real, last);
    std::string target;
    if (!readLink(candidate, target)) {
      // Not a link, or nothing there: the name is final.
      if (errno != EINVAL && errno != ENOENT) return errno;
      name = candidate;
      return 0;
    }
    current = !target.empty() && target[0] == '/' ? target : joined(real, target);
  }
  return ELOOP;
}

int makeFoldersFor(const std::string& path) {
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    if (path[at - 1] == '/') continue;
    const std::string folder = path.substr(0, at);
    if (mkdir(folder.c_str(), 0777) == 0) continue;
    const int reason = errno;
    struct stat st;
    // There already, or made by another meanwhile.
    if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return reason == EEXIST ? ENOTDIR : reason;
  }
  return 0;
}

int renameOver(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int removeFile(const std::string& path) { return std::remove(path.c_str()) == 0 ? 0 : errno; }

}  // namespace systemcalls
