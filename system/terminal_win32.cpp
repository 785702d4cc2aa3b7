#include <windows.h>

#include "system/terminal.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace systemcalls {

// A console takes escape sequences from Windows 10 on, once asked to.
Terminal standardErrorTerminal() {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (error == nullptr || error == INVALID_HANDLE_VALUE || !GetConsoleMode(error, &mode)) {
    return Terminal::kNone;
  }
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) ||
      SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    return Terminal::kEscapes;
  }
  return Terminal::kPlain;
}

}  // namespace systemcalls
