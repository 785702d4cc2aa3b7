#include "file_metadata.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

// Names of the extended attributes of `fd`, each ended by a zero byte; empty
// when it has none or they cannot be listed.
std::vector<char> attributeNames(int fd) {
  std::vector<char> names;
  ssize_t size = flistxattr(fd, nullptr, 0);
  if (size <= 0) return names;
  names.resize(static_cast<std::size_t>(size));
  size = flistxattr(fd, names.data(), names.size());
  names.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  return names;
}

template <typename Visit>
void forEachName(const std::vector<char>& names, Visit visit) {
  for (std::size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
    visit(&names[at]);
  }
}

bool contains(const std::vector<char>& names, const char* name) {
  bool found = false;
  forEachName(names, [&](const char* n) { found = found || std::strcmp(n, name) == 0; });
  return found;
}

// Integrity hashes of the old contents, which would be wrong for the new.
bool describesContents(const char* name) {
  return std::strcmp(name, "security.ima") == 0 || std::strcmp(name, "security.evm") == 0;
}

// The extended attributes, ACLs included (they are the system.posix_acl_*
// attributes), with the plain calls: they copy every attribute as it is.
// Attributes that `to` got on its own (a directory's default ACL, say) and
// `from` lacks are removed. Each one that cannot be read or set is skipped.
void copyAttributes(int from, int to) {
  std::vector<char> wanted = attributeNames(from);
  forEachName(attributeNames(to), [&](const char* name) {
    if (!contains(wanted, name)) (void)fremovexattr(to, name);
  });
  std::vector<char> value;
  forEachName(wanted, [&](const char* name) {
    if (describesContents(name)) return;
    ssize_t size = fgetxattr(from, name, nullptr, 0);
    if (size < 0) return;
    value.resize(static_cast<std::size_t>(size) + 1);
    size = fgetxattr(from, name, value.data(), value.size());
    if (size >= 0) (void)fsetxattr(to, name, value.data(), static_cast<std::size_t>(size), 0);
  });
}

}  // namespace

int copyMetadata(int from, const struct stat& source, int to) {
  struct stat current;
  if (fstat(to, &current) != 0) return 1;
  // Changing the owner clears set-id bits and capabilities, so it comes first.
  if ((current.st_uid != source.st_uid || current.st_gid != source.st_gid) &&
      fchown(to, source.st_uid, source.st_gid) != 0) {
    (void)fchown(to, static_cast<uid_t>(-1), source.st_gid);
  }
  copyAttributes(from, to);
  return fchmod(to, source.st_mode & 07777) == 0 ? 0 : 1;
}
