// A whole image saved at once, where the run in turn saves.
#pragma once

#include "image/png_writer.h"

class PngImage;
struct PngMessageLog;

/// Writes `image`, with its rows as they are now, to `path`, as
/// FileReplacement describes: an existing file is replaced only once the
/// new one is complete. libpng's lines go to `lines` (null: standard
/// error). Returns 0 on success, 1 on failure.
int saveWhole(const PngImage& image, const char* path, PngMessageLog* lines = nullptr,
              IdatCompression compression = IdatCompression::kOwnWhereExact);
