/*
 * Builds the text that wipes a progress line: an erase sequence, or spaces written over the old
 * characters.
 */
#include "system/terminal.h"

namespace systemcalls {

std::string clearLine(Terminal terminal, std::size_t shown) {
  switch (terminal) {
    case Terminal::kEscapes:
      return "\r\033[K";
    case Terminal::kPlain:
      return "\r" + std::string(shown, ' ') + "\r";
    case Terminal::kNone:
      break;
  }
  return std::string();
}

}  // namespace systemcalls
