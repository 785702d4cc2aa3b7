#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "system/files.h"
#include "system/system_path.h"

namespace systemcalls {
namespace {

// The errno value nearest to a Windows error.
int errnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    default:
      return EIO;
  }
}

// A UTF-8 name as a wide one; false (ENOENT) where it is not UTF-8, which
// names no file.
bool wideName(const std::string& path, std::wstring& wide) {
  wide = widePath(path.c_str());
  return !wide.empty() || path.empty();
}

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Symbolic links and junctions are links; other reparse points (a file
// kept in the cloud, deduplicated) are what they hold.
bool isLinkTag(DWORD tag) {
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

Kind kindOf(DWORD attributes, DWORD tag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && isLinkTag(tag)) return Kind::kLink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::kFolder;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return Kind::kOther;
  return Kind::kRegular;
}

// Whether `wide` names an existing folder.
bool isFolder(const std::wstring& wide) {
  DWORD attributes = GetFileAttributesW(wide.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// 100-nanosecond units since 1601 as seconds and nanoseconds since 1970.
void setModified(const FILETIME& time, FileFacts& facts) {
  constexpr std::int64_t kTicks = 10000000;                   // a second's
  constexpr std::int64_t kFrom1601 = 11644473600LL * kTicks;  // to 1970
  std::int64_t ticks =
      static_cast<std::int64_t>((std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime) -
      kFrom1601;
  std::int64_t seconds = ticks / kTicks;
  std::int64_t rest = ticks % kTicks;
  if (rest < 0) {
    rest += kTicks;
    --seconds;
  }
  facts.modifiedSeconds = seconds;
  facts.modifiedNanoseconds = static_cast<std::int32_t>(rest * 100);
}

int factsOf(HANDLE handle, Links links, FileFacts& facts) {
  facts = FileFacts();
  if (GetFileType(handle) != FILE_TYPE_DISK) return 0;  // a console, a pipe, NUL
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return errnoOf(GetLastError());
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (links == Links::kKeep && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      !GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    tag.ReparseTag = IO_REPARSE_TAG_SYMLINK;  // unknown: taken for a link, not followed
  }
  facts.kind = kindOf(info.dwFileAttributes, tag.ReparseTag);
  facts.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  setModified(info.ftLastWriteTime, facts);
  facts.device = info.dwVolumeSerialNumber;
  facts.inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return 0;
}

// The name the system gives the open file `wide` names, without the "\\?\"
// it puts first; false where the file cannot be opened.
bool finalOf(const std::wstring& wide, std::wstring& name) {
  HANDLE handle =
      CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  std::wstring buffer(MAX_PATH, L'\0');
  DWORD length = 0;
  for (;;) {
    length = GetFinalPathNameByHandleW(handle, &buffer[0], static_cast<DWORD>(buffer.size()),
                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length < buffer.size()) break;
    buffer.resize(length + 1);
  }
  CloseHandle(handle);
  if (length == 0) return false;
  buffer.resize(length);
  if (buffer.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
    name = L"\\\\" + buffer.substr(8);
  } else if (buffer.compare(0, 4, L"\\\\?\\") == 0) {
    name = buffer.substr(4);
  } else {
    name = buffer;
  }
  return true;
}

// The full name of `wide` as the system makes it from the current folder.
bool fullOf(const std::wstring& wide, std::wstring& name) {
  DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (length == 0) return false;
  name.assign(length, L'\0');
  length = GetFullPathNameW(wide.c_str(), length, &name[0], nullptr);
  if (length == 0 || length >= name.size()) return false;
  name.resize(length);
  return true;
}

// Where the names of a path's folders start: after "C:\", "\\server\share\"
// or "\\?\...\"; 0 for a name relative to the current folder.
std::size_t rootLength(const std::wstring& path) {
  if (path.size() >= 2 && path[1] == L':') return path.size() > 2 && isSeparator(path[2]) ? 3 : 2;
  if (path.size() < 2 || !isSeparator(path[0]) || !isSeparator(path[1])) {
    return !path.empty() && isSeparator(path[0]) ? 1 : 0;
  }
  // Two names after the two separators: the server and the share.
  std::size_t at = 2;
  for (int names = 0; names < 2 && at < path.size(); ++names) {
    while (at < path.size() && !isSeparator(path[at])) ++at;
    if (at < path.size()) ++at;
  }
  return at;
}

}  // namespace

int listFolder(const std::string& folder, std::vector<FolderEntry>& entries) {
  entries.clear();
  std::wstring wide;
  if (!wideName(folder, wide)) return ENOENT;
  std::wstring pattern = wide;
  if (!pattern.empty() && !isSeparator(pattern.back()) && pattern.back() != L':') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(pattern.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A folder with no entry at all (a drive's root), or a file in its place.
    if (isFolder(wide)) return error == ERROR_FILE_NOT_FOUND ? 0 : errnoOf(error);
    if (GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) return ENOTDIR;
    return errnoOf(error);
  }
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    entries.push_back({utf8Of(found.cFileName), kindOf(found.dwFileAttributes, found.dwReserved0)});
  } while (FindNextFileW(find, &found));
  const DWORD error = GetLastError();
  FindClose(find);
  if (error != ERROR_NO_MORE_FILES) {
    entries.clear();
    return errnoOf(error);
  }
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return 0;
}

int fileFacts(const std::string& path, Links links, FileFacts& facts) {
  std::wstring wide;
  if (!wideName(path, wide) || path.empty()) return ENOENT;
  const DWORD flags =
      FILE_FLAG_BACKUP_SEMANTICS | (links == Links::kKeep ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE handle = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return errnoOf(GetLastError());
  const int reason = factsOf(handle, links, facts);
  CloseHandle(handle);
  return reason;
}

// The file's final name where it opens; else its folder's, with the name.
int finalName(const std::string& path, std::string& name) {
  std::wstring wide;
  if (!wideName(path, wide) || path.empty()) return ENOENT;
  std::wstring final;
  if (finalOf(wide, final)) {
    name = utf8Of(final.c_str());
    return 0;
  }
  std::wstring full;
  if (!fullOf(wide, full)) return errnoOf(GetLastError());
  const std::size_t root = rootLength(full);
  std::size_t separator = full.find_last_of(L"\\/");
  std::wstring folder;
  if (separator != std::wstring::npos && separator + 1 >= root &&
      finalOf(full.substr(0, separator == root - 1 ? root : separator), folder)) {
    if (!isSeparator(folder.back())) folder += L'\\';
    full = folder + full.substr(separator + 1);
  }
  name = utf8Of(full.c_str());
  return 0;
}

int makeFoldersFor(const std::string& path) {
  std::wstring wide;
  if (!wideName(path, wide)) return ENOENT;
  for (std::size_t at = rootLength(wide); at < wide.size(); ++at) {
    if (!isSeparator(wide[at]) || at == 0 || isSeparator(wide[at - 1])) continue;
    const std::wstring folder = wide.substr(0, at);
    if (CreateDirectoryW(folder.c_str(), nullptr)) continue;
    const DWORD error = GetLastError();
    // There already, or made by another meanwhile.
    if (isFolder(folder)) continue;
    return error == ERROR_ALREADY_EXISTS ? ENOTDIR : errnoOf(error);
  }
  return 0;
}

int renameOver(const std::string& from, const std::string& to) {
  std::wstring wideFrom;
  std::wstring wideTo;
  if (!wideName(from, wideFrom) || !wideName(to, wideTo)) return ENOENT;
  if (MoveFileExW(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
  return errnoOf(GetLastError());
}

int removeFile(const std::string& path) {
  std::wstring wide;
  if (!wideName(path, wide)) return ENOENT;
  return DeleteFileW(wide.c_str()) ? 0 : errnoOf(GetLastError());
}

}  // namespace systemcalls
