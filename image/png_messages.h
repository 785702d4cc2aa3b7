// libpng's error and warning lines, with the file's own text made harmless.
#pragma once

#include <png.h>

#include "byte_buffer.h"

/// Lines kept for later instead of printed: those of a file read on another
/// thread, to be shown where a sequential run would have printed them.
struct PngMessageLog {
  ByteBuffer lines;
  bool passing = false;  // lines go straight to standard error

  /// Writes the kept lines to standard error as they would have been printed.
  void print() const;

  /// print(), and from now on lets every line through as it comes.
  void printAndPass();
};

/// Error handler for libpng: prints "libpng error: <message>" as one line on
/// standard error, or keeps it in the PngMessageLog that is the error pointer,
/// then returns to the caller's setjmp like libpng's own.
[[noreturn]] void reportPngError(png_structp png, png_const_charp message);

/// Warning handler for libpng: "libpng warning: <message>", likewise.
void reportPngWarning(png_structp png, png_const_charp message);
