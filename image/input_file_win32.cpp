#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "image/input_file.h"
#include "system/system_path.h"

// Shared for deletion too, as a POSIX file is: the destination may replace
// an input that is still open (a result written over its own height map).
std::FILE* openInputFile(const char* path) {
  HANDLE handle = CreateFileW(widePath(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, "rb");
  if (!file) _close(fd);
  return file;
}

// Windows keeps no FIFOs among the files: opening never waits for a writer.
std::FILE* openRegularInputFile(const char* path) {
  std::FILE* file = openInputFile(path);
  bool regular = false;
  std::uint64_t size = 0;
  if (file && (!inputFileStatus(file, &regular, &size) || !regular)) {
    std::fclose(file);
    return nullptr;
  }
  return file;
}

bool inputFileStatus(std::FILE* file, bool* regular, std::uint64_t* size) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  struct _stat64 st;
  if (handle == INVALID_HANDLE_VALUE || _fstat64(_fileno(file), &st) != 0) return false;
  *regular = GetFileType(handle) == FILE_TYPE_DISK && (st.st_mode & _S_IFMT) == _S_IFREG;
  *size = *regular ? static_cast<std::uint64_t>(st.st_size) : 0;
  return true;
}

// Through a handle of its own (ReOpenFile), whose file position is not the
// stream's: a positioned ReadFile moves the position of the handle it uses.
long long readInputSome(std::FILE* file, std::uint64_t offset, unsigned char* out,
                        std::size_t length) {
  HANDLE stream = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (stream == INVALID_HANDLE_VALUE) return -1;
  HANDLE own =
      ReOpenFile(stream, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (own == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD chunk = length > (1u << 30) ? (1u << 30) : static_cast<DWORD>(length);
  DWORD n = 0;
  long long result = -1;
  if (ReadFile(own, out, chunk, &n, &at)) {
    result = n;
  } else if (GetLastError() == ERROR_HANDLE_EOF) {
    result = 0;
  }
  CloseHandle(own);
  return result;
}

namespace {

// A file's identity (its volume's serial number and its file index) and its
// last write and change times, in 100-nanosecond units since 1601.
bool lookOf(HANDLE handle, InputFileLook* look) {
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO times;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      !GetFileInformationByHandleEx(handle, FileBasicInfo, &times, sizeof times)) {
    return false;
  }
  constexpr std::int64_t kTicks = 10000000;  // a second's
  look->device = info.dwVolumeSerialNumber;
  look->inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  look->size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  look->modifiedSeconds = times.LastWriteTime.QuadPart / kTicks;
  look->modifiedFraction = times.LastWriteTime.QuadPart % kTicks;
  look->changedSeconds = times.ChangeTime.QuadPart / kTicks;
  look->changedFraction = times.ChangeTime.QuadPart % kTicks;
  return true;
}

}  // namespace

bool lookAtInputFile(std::FILE* file, InputFileLook* look) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  return handle != INVALID_HANDLE_VALUE && lookOf(handle, look);
}

bool lookAtInputPath(const char* path, InputFileLook* look) {
  HANDLE handle = CreateFileW(widePath(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool looked = lookOf(handle, look);
  CloseHandle(handle);
  return looked;
}

// On the same clock as the file times (seconds since 1601): only the
// difference between the two is used.
bool secondsNow(std::int64_t* seconds) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  *seconds =
      static_cast<std::int64_t>((std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime) /
      10000000;
  return true;
}
