#include "image/png_messages.h"

#include <cstdio>
#include <cstring>

#include "image/png_handlers.h"

namespace {

// Part of a line, to `log` when there is one, else to standard error.
void emit(PngMessageLog* log, const char* bytes, std::size_t size) {
  if (log && !log->passing) {
    // Out of memory the line is lost; the run goes on as it would have.
    (void)log->lines.append(bytes, size);
    return;
  }
  std::fwrite(bytes, 1, size, stderr);
}

// The message's part of a line's first `used` bytes into `kept`: those
// after the prefix, which only the first part of a line holds.
void keep(PngMessageLog::Message* kept, const char* line, int used, std::size_t& prefixBytes) {
  if (!kept) return;
  const std::size_t skip =
      prefixBytes < static_cast<std::size_t>(used) ? prefixBytes : static_cast<std::size_t>(used);
  std::size_t length = static_cast<std::size_t>(used) - skip;
  if (length > sizeof kept->data - kept->size) length = sizeof kept->data - kept->size;
  std::memcpy(kept->data + kept->size, line + skip, length);
  kept->size += length;
  prefixBytes = 0;
}

// Messages may quote text from the file (a chunk's keyword, say), so anything
// but printable ASCII is shown as an escape: a file cannot start a line of its
// own or send control sequences to the terminal. Printable text is unchanged.
// The line is built in a plain buffer: the error handler leaves by longjmp.
void printLine(PngMessageLog* log, const char* prefix, const char* message,
               PngMessageLog::Message* kept = nullptr) {
  if (!message) message = "undefined";
  std::size_t prefixBytes = std::strlen(prefix);
  char line[512];
  int used = std::snprintf(line, sizeof line, "%s", prefix);
  for (const char* p = message; *p; ++p) {
    if (used > static_cast<int>(sizeof line) - 8) {
      emit(log, line, static_cast<std::size_t>(used));
      keep(kept, line, used, prefixBytes);
      used = 0;
    }
    auto c = static_cast<unsigned char>(*p);
    char* at = line + used;
    if (c >= 0x20 && c < 0x7f) {
      *at = static_cast<char>(c);
      used += 1;
    } else if (c == '\n' || c == '\r' || c == '\t') {
      at[0] = '\\';
      at[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
      used += 2;
    } else {
      used += std::snprintf(at, 5, "\\x%02x", c);
    }
  }
  keep(kept, line, used, prefixBytes);
  line[used++] = '\n';
  emit(log, line, static_cast<std::size_t>(used));
  if (!log || log->passing) std::fflush(stderr);
}

PngMessageLog* logOf(png_structp png) {
  return static_cast<PngMessageLog*>(png_get_error_ptr(png));
}

}  // namespace

void PngMessageLog::print() const {
  if (lines.size == 0) return;
  std::fwrite(lines.data, 1, lines.size, stderr);
  std::fflush(stderr);
}

void PngMessageLog::printAndPass() {
  print();
  drop();
  passing = true;
}

void reportPngError(png_structp png, png_const_charp message) {
  PngMessageLog* log = logOf(png);
  PngMessageLog::Message* kept = nullptr;
  if (log) {
    log->lastError.size = 0;
    kept = &log->lastError;
  }
  printLine(log, "libpng error: ", message, kept);
  png_longjmp(png, 1);
}

void reportPngWarning(png_structp png, png_const_charp message) {
  printLine(logOf(png), "libpng warning: ", message);
}
