// libpng's error and warning lines, with the file's own text made harmless.
#pragma once

#include <png.h>

/// Error handler for libpng: prints "libpng error: <message>" as one line on
/// standard error, then returns to the caller's setjmp like libpng's own.
[[noreturn]] void reportPngError(png_structp png, png_const_charp message);

/// Warning handler for libpng: prints "libpng warning: <message>" as one line.
void reportPngWarning(png_structp png, png_const_charp message);
