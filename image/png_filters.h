// libpng's choice of a row filter, made ahead of the encoder, and the
// filtering itself.
#pragma once

#include <cstddef>

/// The filter (0 None, 1 Sub, 2 Up, 3 Average, 4 Paeth) that libpng's
/// writer picks for `row` below `above` (`rowBytes` bytes each, `bpp` bytes
/// a pixel) when every filter is allowed: the one whose filtered bytes, read
/// as signed, have the smallest sum of magnitudes (min(v, 256 - v) a byte),
/// None first, then Sub, Up, Average and Paeth, a later one taken only when
/// strictly smaller.
int chooseRowFilter(const unsigned char* row, const unsigned char* above, std::size_t rowBytes,
                    std::size_t bpp);

/// Writes to `out` the `rowBytes` bytes of `row` filtered with `filter` (0
/// None ... 4 Paeth) below `above` (zeros for the first row), `bpp` bytes a
/// pixel: the bytes libpng's writer gives zlib after the filter byte. `out`
/// overlaps neither `row` nor `above`.
void filterRow(int filter, unsigned char* out, const unsigned char* row, const unsigned char* above,
               std::size_t rowBytes, std::size_t bpp);
