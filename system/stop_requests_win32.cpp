#include <windows.h>

#include <cstdio>

#include "system/stop_requests.h"

// The console's events come to the handler on a thread of their own. It
// keeps the latest for wait(), whose event it sets.
namespace systemcalls {
namespace {

// Plain storage, made once for the process and never freed: a handler
// thread may still run while the process ends.
INIT_ONCE once = INIT_ONCE_STATIC_INIT;
HANDLE arrived = nullptr;    // an auto-reset event
volatile LONG pending = -1;  // the event's number, -1 for none

BOOL CALLBACK initialise(PINIT_ONCE, PVOID, PVOID*) {
  arrived = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return arrived != nullptr;
}

BOOL WINAPI onEvent(DWORD event) {
  if (event > CTRL_SHUTDOWN_EVENT) return FALSE;
  InterlockedExchange(&pending, static_cast<LONG>(event));
  SetEvent(arrived);
  // The system ends the process once the handler returns from these: it
  // is left to end in endAsRequested(), after the cleanup.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

StopRequests::StopRequests() {
  InitOnceExecuteOnce(&once, initialise, nullptr, nullptr);
  InterlockedExchange(&pending, -1);
  SetConsoleCtrlHandler(onEvent, TRUE);
}

StopRequests::~StopRequests() { SetConsoleCtrlHandler(onEvent, FALSE); }

StopRequest StopRequests::wait(int milliseconds) {
  StopRequest request;
  if (!arrived) return request;
  WaitForSingleObject(arrived, milliseconds < 0 ? 0 : static_cast<DWORD>(milliseconds));
  const LONG event = InterlockedExchange(&pending, -1);
  if (event >= 0) {
    request.kind = StopRequest::Kind::kConsoleEvent;
    request.number = static_cast<int>(event);
  }
  return request;
}

int StopRequests::endAsRequested(const StopRequest& request) {
  if (request.kind != StopRequest::Kind::kConsoleEvent) return 0;
  std::fflush(nullptr);
  // What the system's own handling ends the process with, for every event.
  ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace systemcalls
