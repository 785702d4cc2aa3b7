#include <windows.h>

#include <cstring>

#include "destination/signal_cleanup.h"
#include "system/system_path.h"

// The console's events (Ctrl-C, Ctrl-Break, closing the window, logoff,
// shutdown) reach a handler on a thread of their own. While something is
// registered, the handler removes it under the registry's lock, keeps the
// lock (so that nothing is registered again) and lets the system's default
// handling end the process.
namespace signalcleanup {
namespace {

constexpr std::size_t kNameChars = 32768;  // the longest name Windows takes

// Plain storage, initialised on first use; changed under `lock`.
INIT_ONCE once = INIT_ONCE_STATIC_INIT;
CRITICAL_SECTION lock;
wchar_t temporary[kNameChars];
wchar_t created[kNameChars];
bool installed = false;
bool leftToCaller = false;

BOOL CALLBACK initialise(PINIT_ONCE, PVOID, PVOID*) {
  InitializeCriticalSection(&lock);
  return TRUE;
}

void enter() {
  InitOnceExecuteOnce(&once, initialise, nullptr, nullptr);
  EnterCriticalSection(&lock);
}

BOOL WINAPI onEvent(DWORD) {
  enter();
  if (temporary[0]) DeleteFileW(temporary);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (created[0] && GetFileAttributesExW(created, GetFileExInfoStandard, &data) &&
      !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && data.nFileSizeHigh == 0 &&
      data.nFileSizeLow == 0) {
    DeleteFileW(created);
  }
  // The lock stays taken: the default handler ends the process next.
  return FALSE;
}

bool copyPath(wchar_t* to, const char* path) {
  to[0] = L'\0';
  if (!path) return true;
  std::wstring wide = widePath(path);
  if (wide.empty() || wide.size() >= kNameChars) return false;
  std::memcpy(to, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
  return true;
}

void install() {
  if (!installed && !leftToCaller) installed = SetConsoleCtrlHandler(onEvent, TRUE) != 0;
}

}  // namespace

Held::Held() {}
Held::~Held() {}

void setTemporary(const char* path) {
  enter();
  if (copyPath(temporary, path) && path) install();
  LeaveCriticalSection(&lock);
}

// Windows has no device and inode numbers in struct stat: a created file is
// removed only while it is still empty.
void setCreated(const char* path, const struct stat* file) {
  enter();
  if (copyPath(created, file ? path : nullptr) && path && file) install();
  LeaveCriticalSection(&lock);
}

void leaveToCaller() {
  enter();
  leftToCaller = true;
  LeaveCriticalSection(&lock);
}

void clear() {
  enter();
  temporary[0] = L'\0';
  created[0] = L'\0';
  if (installed) SetConsoleCtrlHandler(onEvent, FALSE);
  installed = false;
  LeaveCriticalSection(&lock);
}

}  // namespace signalcleanup
