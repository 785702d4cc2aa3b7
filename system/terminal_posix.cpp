/*
 * Takes any terminal on standard error to understand escape sequences.
 */
#include <unistd.h>

#include "system/terminal.h"

namespace systemcalls {

Terminal standardErrorTerminal() {
  return isatty(STDERR_FILENO) ? Terminal::kEscapes : Terminal::kNone;
}

}  // namespace systemcalls
