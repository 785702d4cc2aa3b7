#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "input_file.h"
#include "system_path.h"

std::FILE* openInputFile(const char* path) { return openFile(path, "rb"); }

// Windows keeps no FIFOs among the files: opening never waits for a writer.
std::FILE* openRegularInputFile(const char* path) {
  std::FILE* file = openFile(path, "rb");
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
bool readInputAt(std::FILE* file, std::uint64_t offset, unsigned char* out, std::size_t length) {
  HANDLE stream = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (stream == INVALID_HANDLE_VALUE) return false;
  HANDLE own =
      ReOpenFile(stream, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (own == INVALID_HANDLE_VALUE) return false;
  bool read = true;
  while (read && length > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD chunk = length > (1u << 30) ? (1u << 30) : static_cast<DWORD>(length);
    DWORD n = 0;
    read = ReadFile(own, out, chunk, &n, &at) && n > 0;
    out += n;
    length -= n;
    offset += n;
  }
  CloseHandle(own);
  return read;
}
