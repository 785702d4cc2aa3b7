// libpng's error and warning lines, with the file's own text made harmless.
#pragma once

#include "image/byte_buffer.h"

/// Lines kept for later instead of printed: those of a step whose lines are
/// not due yet, to be shown where a sequential run would have printed them.
/// Lines are printed as they would have been: "libpng error: <message>" or
/// "libpng warning: <message>", with anything but printable ASCII in the
/// message escapes (\n, \x1b), so that a file cannot start a line of its own
/// or send control sequences to the terminal.
struct PngMessageLog {
  ByteBuffer lines;
  bool passing = false;  // lines go straight to standard error
  /// The message of the last error line, as it was printed (escaped, cut
  /// to fit), kept even where lines pass: the detail of a fault that names
  /// libpng's words. Kept in place: memory may be what ran out.
  struct Message {
    unsigned char data[1024];
    std::size_t size = 0;
  } lastError;

  /// Writes the kept lines to standard error as they would have been printed.
  void print() const;

  /// print(), and from now on lets every line through as it comes.
  void printAndPass();

  /// Forgets the kept lines (those of a read that is to be read again).
  void drop() {
    lines.size = 0;
    lastError.size = 0;
  }
};
