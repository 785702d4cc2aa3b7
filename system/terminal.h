// Standard error as a terminal, for a progress line.
#pragma once

#include <cstddef>
#include <string>

namespace systemcalls {

/// What standard error is, for a line redrawn in place.
enum class Terminal {
  kNone,     // a file or a pipe: no progress line
  kEscapes,  // a terminal that takes "\033[K" (clear to the line's end)
  kPlain,    // a Windows console without escape sequences: "\r" alone
};

/// Whether standard error is a terminal, and of which sort. On Windows a
/// console's escape sequences are turned on here where they are off.
Terminal standardErrorTerminal();

/// What takes a terminal's cursor to the start of the line and clears the
/// `shown` characters written on it since: "\r\033[K", or "\r", that many
/// spaces and "\r" again. Empty for kNone.
std::string clearLine(Terminal terminal, std::size_t shown);

}  // namespace systemcalls
