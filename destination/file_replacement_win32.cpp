// Windows: the new contents go to a temporary file in the destination's
// folder, flushed to the disk and put in place by ReplaceFileW (which keeps
// the old file's attributes, ACL and creation time, as a plain write keeps
// them) or, for a new name, MoveFileExW with write-through. A console, pipe
// or device is written through; a file whose folder refuses new files is
// written over itself once the contents are complete, from a copy held in
// the system's temporary folder.
#define _CRT_RAND_S  // rand_s
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>

#include "destination/file_replacement.h"
#include "destination/signal_cleanup.h"
#include "system/system_path.h"

namespace {

constexpr std::size_t kStreamBuffer = std::size_t{256} << 10;

HANDLE handleOf(void* handle) { return static_cast<HANDLE>(handle); }

// The absolute name, its separators all backslashes, as the system's calls
// that take two names (ReplaceFileW) treat most alike; empty on failure.
std::wstring fullPath(const std::wstring& path) {
  if (path.empty()) return path;
  DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (length == 0) return std::wstring();
  std::wstring full(length, L'\0');
  length = GetFullPathNameW(path.c_str(), length, &full[0], nullptr);
  if (length == 0 || length >= full.size()) return std::wstring();
  full.resize(length);
  return full;
}

std::wstring folderOf(const std::wstring& path) {
  std::size_t separator = path.find_last_of(L"\\/");
  if (separator != std::wstring::npos) return path.substr(0, separator + 1);
  // "C:name" is in the current folder of drive C.
  if (path.size() >= 2 && path[1] == L':') return path.substr(0, 2);
  return std::wstring();
}

// A new name in `folder` (empty, or ending in a separator or a drive's colon).
std::wstring temporaryName(const std::wstring& folder) {
  static const wchar_t kLetters[] =
      L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::wstring name = folder + L".normweave-";
  for (int i = 0; i < 10; ++i) {
    unsigned int random = 0;
    if (rand_s(&random) != 0) random = static_cast<unsigned int>(std::rand());
    name += kLetters[random % (sizeof kLetters / sizeof kLetters[0] - 1)];
  }
  return name;
}

// A stdio stream over `handle`, which it then owns; null on failure, the
// handle closed.
std::FILE* streamOver(HANDLE handle, const char* mode) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, mode);
  if (!file) {
    _close(fd);
    return nullptr;
  }
  std::setvbuf(file, nullptr, _IOFBF, kStreamBuffer);
  return file;
}

// Which file an open handle is: its volume and index; false where the
// file system does not say.
bool identify(HANDLE file, unsigned long long id[2]) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file, &information)) return false;
  id[0] = information.dwVolumeSerialNumber;
  id[1] =
      static_cast<unsigned long long>(information.nFileIndexHigh) << 32 | information.nFileIndexLow;
  return true;
}

// Whether `name` still names the file identified as `id`.
bool stillNames(const std::wstring& name, const unsigned long long id[2]) {
  HANDLE file = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  unsigned long long now[2];
  bool same = identify(file, now) && now[0] == id[0] && now[1] == id[1];
  CloseHandle(file);
  return same;
}

bool writeAll(HANDLE to, const char* data, std::size_t size) {
  while (size > 0) {
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(to, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

}  // namespace

FileReplacement::~FileReplacement() {
  if (mode_ != Mode::kClosed) fail();
}

// Given up without a failure of its own: no fault is recorded.
void FileReplacement::abandon() {
  if (mode_ == Mode::kClosed) return;
  const Fault fault = fault_;
  const int error = error_;
  fail();
  fault_ = fault;
  error_ = error;
}

FileReplacement::Kind FileReplacement::kindOf(const char* destination) {
  std::wstring name = widePath(destination);
  // A name in the device namespace (\\.\pipe\..., \\.\COM1) is no file, and
  // a pipe's server would see it opened: it is not opened to be looked at.
  if (name.rfind(L"\\\\.\\", 0) == 0 || name.rfind(L"//./", 0) == 0) return Kind::kOther;
  DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Kind::kAbsent
                                                                          : Kind::kOther;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::kOther;
  HANDLE file = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Kind::kOther;
  bool disk = GetFileType(file) == FILE_TYPE_DISK;
  CloseHandle(file);
  return disk ? Kind::kRegular : Kind::kOther;
}

namespace {

// A new file of a name of its own in `folder` (its name in `name`),
// registered for removal before it exists, so that no console event can
// come between its creation and its registration; INVALID_HANDLE_VALUE, with
// `error` set, where none could be made.
HANDLE createTemporary(const std::wstring& folder, std::wstring& name, DWORD& error) {
  HANDLE temporary = INVALID_HANDLE_VALUE;
  error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100 && error == ERROR_FILE_EXISTS; ++attempt) {
    name = temporaryName(folder);
    signalcleanup::setTemporary(utf8Of(name.c_str()).c_str());
    temporary = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    error = temporary == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  }
  return temporary;
}

}  // namespace

int FileReplacement::open(const char* destination, Reveal reveal) {
  if (mode_ != Mode::kClosed) return 1;
  fault_ = Fault::kNone;
  error_ = 0;
  (void)kind_;  // Windows has no unnamed files: the temporary file is always named
  destination_ = fullPath(widePath(destination));
  if (destination_.empty()) return 1;
  // A read-only file refuses a plain write, even where the process could
  // open it anyway (an administrator, or wine run as root).
  attributes_ = GetFileAttributesW(destination_.c_str());
  if (attributes_ != INVALID_FILE_ATTRIBUTES && (attributes_ & FILE_ATTRIBUTE_READONLY)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return fail();
  }
  // Opened for writing as fopen(destination, "wb") would, but neither
  // created nor truncated: what may not be written is refused here.
  HANDLE target = CreateFileW(destination_.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  existed_ = target != INVALID_HANDLE_VALUE;
  if (!existed_ && GetLastError() != ERROR_FILE_NOT_FOUND) return fail();
  identified_ = existed_ && identify(target, id_);
  if (existed_ && GetFileType(target) != FILE_TYPE_DISK) {
    target_ = target;
    if (reveal == Reveal::kOnCommit) {
      mode_ = Mode::kHeldForDirect;
      return openHeld();
    }
    target_ = nullptr;
    file_ = streamOver(target, "wb");
    if (!file_) return 1;
    mode_ = Mode::kDirect;
    return 0;
  }

  DWORD error = ERROR_SUCCESS;
  HANDLE temporary = createTemporary(folderOf(destination_), temporary_, error);
  if (temporary == INVALID_HANDLE_VALUE) {
    signalcleanup::clear();
    temporary_.clear();
    // A folder that refuses new files: the file itself is written at commit().
    if (existed_ && (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT)) {
      target_ = target;
      mode_ = Mode::kInPlace;
      return openHeld();
    }
    if (existed_) CloseHandle(target);
    return 1;
  }
  if (existed_) CloseHandle(target);
  mode_ = Mode::kTemporary;
  file_ = streamOver(temporary, "wb");
  return file_ ? 0 : fail();
}

// The contents are held in a file of the system's temporary folder that
// Windows removes when it is closed, however the process ends.
int FileReplacement::openHeld() {
  wchar_t folder[MAX_PATH + 2];
  DWORD length = GetTempPathW(MAX_PATH + 2, folder);
  if (length == 0 || length > MAX_PATH + 1) return fail();
  HANDLE held = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && held == INVALID_HANDLE_VALUE; ++attempt) {
    std::wstring name = temporaryName(folder);
    held = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (held == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (held == INVALID_HANDLE_VALUE) return fail();
  file_ = streamOver(held, "w+b");
  return file_ ? 0 : fail();
}

int FileReplacement::commit() {
  if (mode_ == Mode::kClosed || !file_) return 1;
  if (std::fflush(file_) != 0 || std::ferror(file_)) return fail();
  switch (mode_) {
    case Mode::kDirect: {
      int closed = std::fclose(file_);
      file_ = nullptr;
      mode_ = Mode::kClosed;
      return closed == 0 ? 0 : 1;
    }
    case Mode::kHeldForDirect:
    case Mode::kInPlace:
      return writeHeld();
    case Mode::kTemporary:
      return replaceFromTemporary();
    case Mode::kClosed:
      break;
  }
  return fail();
}

// Copies the held contents to the destination: over a file, from its start
// and cut to their length, then flushed; to a device, as they are.
int FileReplacement::writeHeld() {
  HANDLE target = handleOf(target_);
  if (mode_ == Mode::kInPlace) {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(target, start, nullptr, FILE_BEGIN) || !SetEndOfFile(target)) {
      return fail();
    }
  }
  std::rewind(file_);
  static char buffer[1 << 16];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) {
    if (!writeAll(target, buffer, n)) return fail();
  }
  if (std::ferror(file_)) return fail();
  if (mode_ == Mode::kInPlace && !FlushFileBuffers(target)) return fail();
  std::fclose(file_);
  file_ = nullptr;
  bool closed = CloseHandle(target) != 0;
  target_ = nullptr;
  mode_ = Mode::kClosed;
  return closed ? 0 : 1;
}

int FileReplacement::replaceFromTemporary() {
  HANDLE temporary = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file_)));
  if (!FlushFileBuffers(temporary)) return fail();
  int closed = std::fclose(file_);
  file_ = nullptr;
  if (closed != 0) return fail();
  // A file put in the destination's place meanwhile is not the one opened
  // for writing: it is left alone.
  if (identified_ && !stillNames(destination_, id_)) return fail();
  bool replaced = false;
  if (existed_) {
    replaced = ReplaceFileW(destination_.c_str(), temporary_.c_str(), nullptr,
                            REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0;
  }
  if (!replaced) {
    // A new name, or a file system without ReplaceFileW's support: a rename
    // over the old file.
    if (!MoveFileExW(temporary_.c_str(), destination_.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return fail();
    }
  }
  // The old file's attributes (hidden, system, archive, not indexed), which
  // a rename, or ReplaceFileW where the system does not copy them, leaves
  // behind.
  if (existed_ && attributes_ != INVALID_FILE_ATTRIBUTES &&
      GetFileAttributesW(destination_.c_str()) != attributes_) {
    SetFileAttributesW(destination_.c_str(), attributes_);
  }
  temporary_.clear();
  signalcleanup::clear();
  mode_ = Mode::kClosed;
  return 0;
}

// The fault that the thread's last Windows error stands for.
static Fault lastFault() {
  switch (GetLastError()) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return Fault::kNoSpace;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return Fault::kNoMemory;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return Fault::kPermission;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return Fault::kNotFound;
    case ERROR_WRITE_PROTECT:
      return Fault::kReadOnly;
    default:
      return Fault::kIo;
  }
}

int FileReplacement::fail() {
  if (fault_ == Fault::kNone) {
    fault_ = lastFault();
    error_ = errorNumberOf(fault_);
  }
  if (file_) std::fclose(file_);
  file_ = nullptr;
  if (target_) CloseHandle(handleOf(target_));
  target_ = nullptr;
  if (!temporary_.empty()) DeleteFileW(temporary_.c_str());
  temporary_.clear();
  signalcleanup::clear();
  mode_ = Mode::kClosed;
  errno = error_;
  return 1;
}
