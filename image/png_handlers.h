// libpng's error and warning handlers, printing or keeping libpng's lines;
// for the image library's own sources.
#pragma once

#include <png.h>

/// Error handler for libpng: prints "libpng error: <message>" as one line on
/// standard error, or keeps it in the PngMessageLog that is the error pointer,
/// then returns to the caller's setjmp like libpng's own.
[[noreturn]] void reportPngError(png_structp png, png_const_charp message);

/// Warning handler for libpng: "libpng warning: <message>", likewise.
void reportPngWarning(png_structp png, png_const_charp message);
