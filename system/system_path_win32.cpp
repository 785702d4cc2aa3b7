/*
 * Converts names and arguments between UTF-8 and Windows' UTF-16, so that callers handle UTF-8
 * alone. Both conversions call the system twice, first to measure and then to fill, and answer an
 * empty string on failure.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "system/system_path.h"
// shellapi.h needs windows.h first.
#include <shellapi.h>

std::wstring widePath(const char* path) {
  // The -1 counts the terminator too: "abc" measures 4 and is cut back to 3 below. Malformed UTF-8
  // measures 0.
  int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, &wide[0], length);
  wide.resize(static_cast<std::size_t>(length - 1));
  return wide;
}

std::string utf8Of(const wchar_t* text) {
  int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &utf8[0], length, nullptr, nullptr);
  utf8.resize(static_cast<std::size_t>(length - 1));
  return utf8;
}

std::vector<std::string> utf8Arguments() {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(utf8Of(wide[i]));
  LocalFree(wide);
  return arguments;
}

int withUtf8Arguments(int (*run)(int argc, const char* const* argv)) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> arguments = utf8Arguments();
  std::vector<char*> argv;
  // The pointers lead into `arguments`, which has to stay alive and unresized until run returns.
  for (std::string& argument : arguments) argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  return run(static_cast<int>(arguments.size()), argv.data());
}

std::FILE* openFile(const char* path, const char* mode) {
  std::wstring name = widePath(path);
  std::wstring wideMode = widePath(mode);
  // A name that is not UTF-8 names no file.
  if (name.empty() && *path) {
    // An empty path also converts to an empty name, so *path tells a failed conversion from it.
    errno = ENOENT;
    return nullptr;
  }
  return _wfopen(name.c_str(), wideMode.c_str());
}
