#include "destination/file_metadata.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#if NORMWEAVE_XATTR_LINUX || NORMWEAVE_XATTR_APPLE
#include <sys/xattr.h>
#elif NORMWEAVE_EXTATTR
#include <sys/extattr.h>
#include <sys/types.h>
#endif
#if NORMWEAVE_HAVE_FCOPYFILE
#include <copyfile.h>
#endif
#if NORMWEAVE_HAVE_ACL_NP
#include <sys/acl.h>
#endif

namespace {

// The system's extended attribute calls on an open file, in Linux's form:
// names listed one after another, each ended by a zero byte.
#if NORMWEAVE_XATTR_LINUX
ssize_t listNames(int fd, char* names, std::size_t size) { return flistxattr(fd, names, size); }
ssize_t getValue(int fd, const char* name, void* value, std::size_t size) {
  return fgetxattr(fd, name, value, size);
}
void setValue(int fd, const char* name, const void* value, std::size_t size) {
  (void)fsetxattr(fd, name, value, size, 0);
}
void removeName(int fd, const char* name) { (void)fremovexattr(fd, name); }
#elif NORMWEAVE_XATTR_APPLE
ssize_t listNames(int fd, char* names, std::size_t size) { return flistxattr(fd, names, size, 0); }
ssize_t getValue(int fd, const char* name, void* value, std::size_t size) {
  return fgetxattr(fd, name, value, size, 0, 0);
}
void setValue(int fd, const char* name, const void* value, std::size_t size) {
  (void)fsetxattr(fd, name, value, size, 0, 0);
}
void removeName(int fd, const char* name) { (void)fremovexattr(fd, name, 0); }
#elif NORMWEAVE_EXTATTR
// The user and system namespaces, their names given the prefixes "user." and
// "system." (the system's come only where the process may read them). The
// system lists each name after a length byte, unended.
const struct {
  int space;
  const char* prefix;
} kSpaces[] = {{EXTATTR_NAMESPACE_USER, "user."}, {EXTATTR_NAMESPACE_SYSTEM, "system."}};

ssize_t listNames(int fd, char* names, std::size_t size) {
  std::string all;
  for (const auto& s : kSpaces) {
    ssize_t length = extattr_list_fd(fd, s.space, nullptr, 0);
    if (length <= 0) continue;
    std::vector<char> list(static_cast<std::size_t>(length));
    length = extattr_list_fd(fd, s.space, list.data(), list.size());
    for (std::size_t at = 0; length > 0 && at < static_cast<std::size_t>(length);) {
      std::size_t n = static_cast<unsigned char>(list[at]);
      if (at + 1 + n > static_cast<std::size_t>(length)) break;
      all += s.prefix;
      all.append(&list[at + 1], n);
      all += '\0';
      at += 1 + n;
    }
  }
  if (names && size < all.size()) return -1;
  if (names) std::memcpy(names, all.data(), all.size());
  return static_cast<ssize_t>(all.size());
}

// The namespace of a listed name, and the name within it; -1 for none.
int spaceOf(const char* name, const char** within) {
  for (const auto& s : kSpaces) {
    std::size_t n = std::strlen(s.prefix);
    if (std::strncmp(name, s.prefix, n) == 0) {
      *within = name + n;
      return s.space;
    }
  }
  return -1;
}

ssize_t getValue(int fd, const char* name, void* value, std::size_t size) {
  const char* within = nullptr;
  int space = spaceOf(name, &within);
  return space < 0 ? -1 : extattr_get_fd(fd, space, within, value, size);
}
void setValue(int fd, const char* name, const void* value, std::size_t size) {
  const char* within = nullptr;
  int space = spaceOf(name, &within);
  if (space >= 0) (void)extattr_set_fd(fd, space, within, value, size);
}
void removeName(int fd, const char* name) {
  const char* within = nullptr;
  int space = spaceOf(name, &within);
  if (space >= 0) (void)extattr_delete_fd(fd, space, within);
}
#else
// No extended attributes on this system: there are none to keep.
ssize_t listNames(int, char*, std::size_t) { return 0; }
ssize_t getValue(int, const char*, void*, std::size_t) { return -1; }
void setValue(int, const char*, const void*, std::size_t) {}
void removeName(int, const char*) {}
#endif

// Names of the extended attributes of `fd`, each ended by a zero byte; empty
// when it has none or they cannot be listed.
std::vector<char> attributeNames(int fd) {
  std::vector<char> names;
  ssize_t size = listNames(fd, nullptr, 0);
  if (size <= 0) return names;
  names.resize(static_cast<std::size_t>(size));
  size = listNames(fd, names.data(), names.size());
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

// The extended attributes, with the plain calls: they copy every attribute
// as it is (on Linux, POSIX ACLs are among them, the system.posix_acl_*
// attributes). Attributes that `to` got on its own (a directory's default
// ACL, say) and `from` lacks are removed. Each one that cannot be read or
// set is skipped.
void copyAttributes(int from, int to) {
  std::vector<char> wanted = attributeNames(from);
  forEachName(attributeNames(to), [&](const char* name) {
    if (!contains(wanted, name)) removeName(to, name);
  });
  std::vector<char> value;
  forEachName(wanted, [&](const char* name) {
    if (describesContents(name)) return;
    ssize_t size = getValue(from, name, nullptr, 0);
    if (size < 0) return;
    value.resize(static_cast<std::size_t>(size) + 1);
    size = getValue(from, name, value.data(), value.size());
    if (size >= 0) setValue(to, name, value.data(), static_cast<std::size_t>(size));
  });
}

// Where ACLs are not extended attributes: macOS's copied by fcopyfile(3),
// FreeBSD's (NFSv4 or POSIX.1e, whichever the file system has) by the acl
// calls. Skipped where they cannot be set.
void copyAccessLists(int from, int to) {
#if NORMWEAVE_HAVE_FCOPYFILE
  (void)fcopyfile(from, to, nullptr, COPYFILE_ACL);
#elif NORMWEAVE_HAVE_ACL_NP
  for (acl_type_t type : {ACL_TYPE_NFS4, ACL_TYPE_ACCESS}) {
    acl_t acl = acl_get_fd_np(from, type);
    if (!acl) continue;
    (void)acl_set_fd_np(to, acl, type);
    acl_free(acl);
    break;
  }
#else
  (void)from;
  (void)to;
#endif
}

}  // namespace

Metadata copyMetadata(int from, const struct stat& source, int to) {
  struct stat current;
  if (fstat(to, &current) != 0) return Metadata::kFailed;
  // Changing the owner clears set-id bits and capabilities, so it comes first.
  if ((current.st_uid != source.st_uid || current.st_gid != source.st_gid) &&
      fchown(to, source.st_uid, source.st_gid) != 0) {
    return Metadata::kOwnerNotKept;
  }
  copyAttributes(from, to);
  copyAccessLists(from, to);
  return fchmod(to, source.st_mode & 07777) == 0 ? Metadata::kCopied : Metadata::kFailed;
}
